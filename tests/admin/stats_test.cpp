#include <gtest/gtest.h>

#include "accounting/stats.hpp"
#include "admin/documents.hpp"
#include "version.hpp"

namespace tollmark {
namespace {

TEST(Stats, RecordingOperations) {
    Config cfg;
    auto doc = [&](const Stats& s) { return build_stats_json(cfg, 0, s); };

    Stats bypass;
    bypass.record_bypass("m", std::nullopt, 10, 5);
    EXPECT_EQ(bypass.bypass_requests, 1u);
    EXPECT_EQ(bypass.remote_requests, 0u);
    EXPECT_EQ(bypass.remote_input_tokens, 10u);
    EXPECT_EQ(bypass.remote_output_tokens, 5u);
    EXPECT_EQ(bypass.per_model["m"].requests, 1u);
    EXPECT_EQ(bypass.per_model["m"].input_tokens, 10u);
    EXPECT_TRUE(bypass.per_profile.empty());

    Stats remote;
    remote.record_remote("m", "p", 3, 4);
    remote.record_remote("m", "p", 1, 1);
    EXPECT_EQ(remote.remote_requests, 2u);
    EXPECT_EQ(remote.per_profile["p"].requests, 2u);
    EXPECT_EQ(remote.per_profile["p"].input_tokens, 4u);
    EXPECT_EQ(remote.per_profile["p"].output_tokens, 5u);

    Stats llm;
    llm.record_llm("local", std::nullopt, 7, 8);
    EXPECT_EQ(llm.llm_requests, 1u);
    EXPECT_EQ(llm.llm_input_tokens, 7u);

    Stats streams;
    streams.record_stream("m", "p");
    streams.record_llm_stream("local", std::nullopt);
    streams.record_stream_usage("m", "p", false, 10, 5);
    streams.record_stream_usage("local", std::nullopt, true, 2, 3);
    EXPECT_EQ(streams.remote_stream_requests, 1u);
    EXPECT_EQ(streams.llm_stream_requests, 1u);
    EXPECT_EQ(streams.per_model["m"].stream_requests, 1u);
    EXPECT_EQ(streams.per_model["m"].requests, 0u);
    EXPECT_EQ(streams.per_model["m"].input_tokens, 10u);
    EXPECT_EQ(streams.per_profile["p"].stream_requests, 1u);
    EXPECT_EQ(streams.per_profile["p"].output_tokens, 5u);
    EXPECT_EQ(streams.remote_stream_input_tokens, 10u);
    EXPECT_EQ(streams.llm_stream_output_tokens, 3u);
    EXPECT_NE(
        doc(streams).find(
            R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":10,"stream_mid_errors":0,"stream_output_tokens":5,"stream_requests":1,"total_input_tokens":10,"total_output_tokens":5,"total_tokens":15})"),
        std::string::npos)
        << doc(streams);
}

TEST(Stats, RateLimitHeaders) {
    Stats s;
    s.record_rate_limits("m", {});
    ASSERT_EQ(s.per_model.count("m"), 1u);  // created even without a qualifying header
    EXPECT_TRUE(s.per_model["m"].rate_limits.empty());

    s.record_rate_limits("m", {{"X-RateLimit-Remaining-Requests", "10"},
                               {"x-ratelimit-limit-tokens", "1000"},
                               {"retry-after", "3"},
                               {"x-request-limit", "5"},
                               {"x-request-limited-by", "org"},
                               {"x-ratelimit-bad", "caf\xc3\xa9"},
                               {"x-ratelimit-ctl", "a\x01"},
                               {"x-ratelimit-tab", "a\tb"},
                               {"x-ratelimit-limit-tokens", "2000"}});
    const auto& rl = s.per_model["m"].rate_limits;
    EXPECT_EQ(rl.at("x-ratelimit-remaining-requests"), "10");
    EXPECT_EQ(rl.at("x-ratelimit-limit-tokens"), "2000");  // last value wins
    EXPECT_EQ(rl.at("x-request-limit"), "5");
    EXPECT_EQ(rl.at("x-request-limited-by"), "org");
    EXPECT_EQ(rl.at("x-ratelimit-tab"), "a\tb");
    EXPECT_EQ(rl.count("retry-after"), 0u);
    EXPECT_EQ(rl.count("x-ratelimit-bad"), 0u);
    EXPECT_EQ(rl.count("x-ratelimit-ctl"), 0u);

    // A later answer without a header keeps the old value.
    s.record_rate_limits("m", {{"x-ratelimit-remaining-requests", "9"}});
    EXPECT_EQ(rl.at("x-ratelimit-remaining-requests"), "9");
    EXPECT_EQ(rl.at("x-ratelimit-limit-tokens"), "2000");
    EXPECT_EQ(s.per_model["m"].requests, 0u);
}

TEST(Stats, ModelNamesAreExact) {
    Stats s;
    s.record_remote("Model", std::nullopt, 0, 0);
    s.record_remote("model", std::nullopt, 0, 0);
    EXPECT_EQ(s.per_model.size(), 2u);
}

// A flood of distinct model names cannot grow the statistics past the cap.
TEST(Stats, DistinctModelNamesAreCapped) {
    Stats s;
    for (std::size_t i = 0; i < Stats::kMaxModels + 50; ++i)
        s.record_remote("m" + std::to_string(i), std::nullopt, 1, 1);
    EXPECT_EQ(s.per_model.size(), Stats::kMaxModels + 1);
    EXPECT_EQ(s.per_model.at(std::string(Stats::kOtherModels)).requests, 50u);
    // Names that already have an entry keep counting there.
    s.record_remote("m7", std::nullopt, 1, 1);
    EXPECT_EQ(s.per_model.at("m7").requests, 2u);
    EXPECT_EQ(s.remote_requests, Stats::kMaxModels + 51);
}

TEST(Endpoints, HealthAndModels) {
    EXPECT_EQ(health_json(),
              R"({"service":"tollmark","status":"healthy","version":")" + std::string(kVersion) + R"("})");
    Config c;
    EXPECT_EQ(
        build_models_list(c),
        R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"tollmark-local"}],"object":"list"})");
    c.upstreams.push_back({.name = "a", .url = "u", .models = {"m1", "qwen2-vl-7b-instruct-q4_k_m", "m2"}});
    c.upstreams.push_back({.name = "b", .url = "u", .models = {}});
    c.upstreams.push_back({.name = "c", .url = "u", .models = {"m1", "m3"}});
    EXPECT_EQ(
        build_models_list(c),
        R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"tollmark-local"},)"
        R"({"created":1700000000,"id":"m1","object":"model","owned_by":"a"},)"
        R"({"created":1700000000,"id":"m2","object":"model","owned_by":"a"},)"
        R"({"created":1700000000,"id":"m3","object":"model","owned_by":"c"}],"object":"list"})");
}

TEST(Endpoints, StatsDocumentAtStartAndAfterWork) {
    Config c;
    Stats s;
    EXPECT_EQ(
        build_stats_json(c, 0, s),
        R"({"image_pipeline_enabled":true,)"
        R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
        R"("local":{"input_tokens_estimated":0,"requests":0},)"
        R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions",)"
        R"("per_endpoint":{},"per_model":{},"per_profile":{},)"
        R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
        R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"https://api.openai.com/v1","upstreams":[]})");

    c.upstreams.push_back({.name = "up", .url = "https://u/v1", .api_key = "sk-secret", .models = {"m"}});
    c.upstreams.push_back({.name = "free", .url = "http://f", .api_key = std::nullopt, .user_agent = "ua/1"});
    s.record_llm("local", std::nullopt, 1, 2);
    s.record_llm_stream("local", std::nullopt);
    s.record_stream_usage("local", std::nullopt, true, 3, 4);
    s.record_remote("b-model", "prof", 5, 6);
    s.record_rate_limits("a-model", {{"x-ratelimit-z", "1"}, {"x-ratelimit-a", "2"}});
    s.stream_mid_errors = 2;
    const auto doc = build_stats_json(c, 7, s);
    EXPECT_EQ(doc.find("sk-secret"), std::string::npos);
    EXPECT_NE(
        doc.find(
            R"("llm":{"input_tokens":1,"output_tokens":2,"requests":1,"stream_input_tokens":3,"stream_output_tokens":4,"stream_requests":1,"total_tokens":10})"),
        std::string::npos)
        << doc;
    EXPECT_NE(
        doc.find(
            R"("per_model":{"a-model":{"input_tokens":0,"output_tokens":0,"rate_limits":{"x-ratelimit-a":"2","x-ratelimit-z":"1"},"requests":0,"stream_requests":0,"total_tokens":0},"b-model":{"input_tokens":5,"output_tokens":6,"rate_limits":{},"requests":1,"stream_requests":0,"total_tokens":11},"local":)"),
        std::string::npos)
        << doc;
    EXPECT_NE(
        doc.find(
            R"("per_profile":{"prof":{"input_tokens":5,"output_tokens":6,"requests":1,"stream_requests":0,"total_tokens":11}})"),
        std::string::npos)
        << doc;
    EXPECT_NE(doc.find(R"("stream_mid_errors":2)"), std::string::npos);
    EXPECT_NE(doc.find(R"("requests_processed":7)"), std::string::npos);
    EXPECT_NE(
        doc.find(
            R"("upstreams":[{"has_api_key":true,"models":["m"],"name":"up","url":"https://u/v1","user_agent":null},{"has_api_key":false,"models":[],"name":"free","url":"http://f","user_agent":"ua/1"}]})"),
        std::string::npos)
        << doc;
}

TEST(Endpoints, StatsShowsNoCredentialWrittenIntoAUrl) {
    Config c;
    c.server.upstream_url = "https://user:pw-main@api.example.com/v1";
    c.llm.endpoint = "http://llm:pw-local@127.0.0.1:8081/v1/chat/completions";
    c.upstreams.push_back({.name = "up", .url = "https://:pw-up@u.example/v1?a=b@c", .models = {"m"}});
    const auto doc = build_stats_json(c, 0, Stats{});
    for (const char* secret : {"pw-main", "pw-local", "pw-up"})
        EXPECT_EQ(doc.find(secret), std::string::npos) << doc;
    EXPECT_NE(doc.find(R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions")"), std::string::npos)
        << doc;
    EXPECT_NE(doc.find(R"("upstream":"https://api.example.com/v1")"), std::string::npos) << doc;
    EXPECT_NE(doc.find(R"("url":"https://u.example/v1?a=b@c")"), std::string::npos) << doc;
}

}  // namespace
}  // namespace tollmark
