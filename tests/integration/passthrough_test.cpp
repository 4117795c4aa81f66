// The inference endpoints besides chat completions: relayed as they are to the upstream that
// the model selects, with its credentials, and counted; and the look-up of one model.
#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"

using namespace testing_support;
using tollmark::testing::Exchange;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;
using tollmark::testing::unused_port;

namespace {

// Answers like the real endpoints do, with usage under the names each one uses.
void answer(const RecordedRequest& req, Exchange& ex) {
    if (req.target.ends_with("/embeddings")) {
        ex.respond(200, R"({"object":"list","data":[],"usage":{"prompt_tokens":8,"total_tokens":8}})",
                   {{"x-request-id", "emb-1"}, {"x-ratelimit-remaining-tokens", "77"}});
    } else if (req.target.ends_with("/completions")) {
        ex.respond(200, R"({"object":"text_completion","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})");
    } else if (req.body.find(R"("stream":true)") != std::string::npos) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream; charset=utf-8"}});
        ex.chunk("event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n");
        ex.pause(std::chrono::milliseconds(10));
        ex.chunk("event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
                 "{\"usage\":{\"input_tokens\":5,\"output_tokens\":6}}}\n\n");
        ex.end_chunked();
    } else {
        ex.respond(400, R"({"error":{"message":"bad input"},"usage":{"input_tokens":1,"output_tokens":0}})");
    }
}

// The local model's name in the test configuration.
std::string local_model_name() { return test_config().llm.model; }

struct Fixture {
    FakeUpstream remote{answer};
    FakeUpstream keyed{answer};
    FakeUpstream local{answer};
    tollmark::Config config() const {
        auto c = test_config();
        c.server.upstream_url = remote.url("/v1");
        c.llm.endpoint = local.url("/v1/chat/completions");
        c.upstreams.push_back({.name = "keyed", .url = keyed.url("/api"), .api_key = "sk-up",
                               .user_agent = "ua/1", .models = {"keyed-model"}});
        c.api_key_profiles.push_back({.name = "team", .key = "k-team", .chain = {"keyed"}});
        return c;
    }
};

TEST(Passthrough, ForwardsToTheSelectedUpstreamAndCounts) {
    Fixture f;
    RunningServer s(f.config());
    const std::string local_model = local_model_name();
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::optional<std::string> auth;
        const FakeUpstream* to;
        std::string target;
        std::optional<std::string> sent_auth;
        int status;
    };
    const Case cases[] = {
        {"embeddings, client key passes", "/v1/embeddings", R"({"input":"hi","model":"text-emb"})", "Bearer sk-client",
         &f.remote, "/v1/embeddings", "Bearer sk-client", 200},
        {"completions, upstream key replaces", "/v1/completions", R"({"model":"keyed-model","prompt":"x"})",
         "Bearer sk-client", &f.keyed, "/api/completions", "Bearer sk-up", 200},
        {"profile chain", "/v1/embeddings", R"({"model":"text-emb","input":[1,2]})", "Bearer k-team", &f.keyed,
         "/api/embeddings", "Bearer sk-up", 200},
        {"local model, no credentials", "/v1/embeddings", R"({"model":")" + local_model + R"(","input":"a"})",
         "Bearer sk-client", &f.local, "/v1/embeddings", std::nullopt, 200},
        {"error status relayed", "/v1/responses", R"({"model":"gpt-x","input":"x"})", std::nullopt, &f.remote,
         "/v1/responses", std::nullopt, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = c.to->request_count();
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.auth) headers.emplace_back("Authorization", *c.auth);
        auto r = http_request(s.port(), "POST", c.path, c.body, headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        ASSERT_EQ(c.to->request_count(), before + 1);
        const auto up = c.to->requests()[before];
        EXPECT_EQ(up.target, c.target);
        EXPECT_EQ(up.body, c.body);  // byte for byte, key order and all
        EXPECT_EQ(up.header("authorization"), c.sent_auth);
        EXPECT_EQ(up.header("user-agent").has_value(), c.to == &f.keyed);
    }

    auto stats = s.stats_json();
    EXPECT_NE(stats.find(R"("per_endpoint":{"/completions":{"requests":1},"/embeddings":{"requests":3},"/responses":{"requests":1}})"),
              std::string::npos) << stats;
    // 8 + 8 prompt tokens of two remote embeddings, 3 + 2 of the completion, 1 of the 400
    EXPECT_NE(stats.find(R"("remote":{"bypass_requests":0,"input_tokens":20,"output_tokens":2,"requests":4,)"),
              std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("llm":{"input_tokens":8,"output_tokens":0,"requests":1,)"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("text-emb":{"input_tokens":16,"output_tokens":0,"rate_limits":{"x-ratelimit-remaining-tokens":"77"},"requests":2,)"),
              std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("team":{"input_tokens":8,"output_tokens":0,"requests":1,)"), std::string::npos) << stats;
}

TEST(Passthrough, AnswersKeepTheirHeadersAndStreamsFlowThrough) {
    Fixture f;
    RunningServer s(f.config());
    auto emb = http_request(s.port(), "POST", "/v1/embeddings", R"({"model":"text-emb","input":"hi"})");
    ASSERT_TRUE(emb);
    EXPECT_EQ(emb->header("x-tollmark-request-id"), "emb-1");
    EXPECT_EQ(emb->header("x-ratelimit-remaining-tokens"), "77");
    EXPECT_EQ(emb->header("content-type"), "application/json");

    auto st = http_request(s.port(), "POST", "/v1/responses", R"({"model":"gpt-x","input":"x","stream":true})");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200);
    EXPECT_TRUE(st->complete);
    EXPECT_EQ(st->header("content-type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(st->body,
              "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n"
              "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
              "{\"usage\":{\"input_tokens\":5,\"output_tokens\":6}}}\n\n");
    auto stats = s.stats_json();
    EXPECT_NE(stats.find(R"("gpt-x":{"input_tokens":5,"output_tokens":6,"rate_limits":{},"requests":0,"stream_requests":1,)"),
              std::string::npos) << stats;
}

TEST(Passthrough, BadBodiesAndUnreachableUpstreams) {
    Fixture f;
    auto c = f.config();
    c.server.upstream_url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
    RunningServer s(c);
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {"not json", 400, R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: the body is not JSON"}})"},
        {R"({"input":"x"})", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: the body has no string `model`"}})"},
        {R"({"model":5})", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: the body has no string `model`"}})"},
    };
    for (const auto& k : cases) {
        auto r = http_request(s.port(), "POST", "/v1/embeddings", k.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->body, k.answer);
    }
    auto down = http_request(s.port(), "POST", "/v1/completions", R"({"model":"gpt-x","prompt":"x"})");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 502);
    EXPECT_NE(down->body.find(R"("code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"),
              std::string::npos) << down->body;
    for (const char* path : {"/v1/embeddings/", "/v1/responses/x", "/v1/completion"}) {
        auto r = http_request(s.port(), "POST", path, R"({"model":"m"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, "") << path;
    }
}

TEST(Passthrough, ModelLookup) {
    Fixture f;
    RunningServer s(f.config());
    auto known = http_request(s.port(), "GET", "/v1/models/keyed-model");
    ASSERT_TRUE(known);
    EXPECT_EQ(known->status, 200);
    EXPECT_EQ(known->body, R"({"created":1700000000,"id":"keyed-model","object":"model","owned_by":"keyed"})");
    auto local = http_request(s.port(), "GET", "/v1/models/" + local_model_name());
    ASSERT_TRUE(local);
    EXPECT_NE(local->body.find(R"("owned_by":"tollmark-local")"), std::string::npos);
    auto unknown = http_request(s.port(), "GET", "/v1/models/org%2Fnone");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, R"({"error":{"code":"MODEL_NOT_FOUND","message":"Model not found: org/none"}})");
    EXPECT_EQ(unknown->header("content-type"), "application/json");
}

}  // namespace
