// The inference endpoints besides chat completions: relayed as they are to the upstream that
// the model selects, with its credentials, and counted; and the look-up of one model.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"
#include "usage/report.hpp"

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
        ex.respond(
            200,
            R"({"object":"text_completion","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})");
    } else if (req.body.find(R"("stream":true)") != std::string::npos) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream; charset=utf-8"}});
        ex.chunk(
            "event: response.created\ndata: "
            "{\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n");
        ex.pause(std::chrono::milliseconds(10));
        ex.chunk(
            "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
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
        c.upstreams.push_back({.name = "keyed",
                               .url = keyed.url("/api"),
                               .api_key = "sk-up",
                               .user_agent = "ua/1",
                               .models = {"keyed-model"}});
        c.api_key_profiles.push_back({.name = "team", .key = "k-team", .chain = {"keyed"}});
        return c;
    }
};

enum class To { kRemote, kKeyed, kLocal };

// One request to an inference endpoint: where it goes, with which credentials, what comes
// back and what it adds to /stats.
struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::optional<std::string> auth;
    To to;
    std::string target;
    std::optional<std::string> sent_auth;
    int status;
    std::optional<std::string> answer;  // the exact answer
    HeaderChecks headers;
    std::vector<StatsCheck> stats;
    bool stream = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kStreamed =
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n"
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
    "{\"usage\":{\"input_tokens\":5,\"output_tokens\":6}}}\n\n";

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        Case{.name = "embeddings_client_key_passes",
             .path = "/v1/embeddings",
             .body = R"({"input":"hi","model":"text-emb"})",
             .auth = "Bearer sk-client",
             .to = To::kRemote,
             .target = "/v1/embeddings",
             .sent_auth = "Bearer sk-client",
             .status = 200,
             .headers = {{"x-tollmark-request-id", "emb-1"},
                         {"x-ratelimit-remaining-tokens", "77"},
                         {"content-type", "application/json"}},
             .stats = {{{"remote"}, {{"input_tokens", 8}, {"output_tokens", 0}, {"requests", 1}}},
                       {{"per_model", "text-emb"},
                        {{"input_tokens", 8}, {"output_tokens", 0}, {"requests", 1}}}}},
        Case{.name = "completions_upstream_key_replaces",
             .path = "/v1/completions",
             .body = R"({"model":"keyed-model","prompt":"x"})",
             .auth = "Bearer sk-client",
             .to = To::kKeyed,
             .target = "/api/completions",
             .sent_auth = "Bearer sk-up",
             .status = 200,
             .stats = {{{"remote"}, {{"input_tokens", 3}, {"output_tokens", 2}, {"requests", 1}}}}},
        Case{
            .name = "profile_chain",
            .path = "/v1/embeddings",
            .body = R"({"model":"text-emb","input":[1,2]})",
            .auth = "Bearer k-team",
            .to = To::kKeyed,
            .target = "/api/embeddings",
            .sent_auth = "Bearer sk-up",
            .status = 200,
            .stats = {{{"per_profile", "team"}, {{"input_tokens", 8}, {"output_tokens", 0}, {"requests", 1}}},
                      {{"per_model", "text-emb"}, {{"input_tokens", 8}, {"requests", 1}}}}},
        Case{.name = "local_model_no_credentials",
             .path = "/v1/embeddings",
             .body = R"({"model":")" + local_model_name() + R"(","input":"a"})",
             .auth = "Bearer sk-client",
             .to = To::kLocal,
             .target = "/v1/embeddings",
             .status = 200,
             .stats = {{{"llm"}, {{"input_tokens", 8}, {"output_tokens", 0}, {"requests", 1}}},
                       {{"remote"}, {{"requests", 0}}}}},
        Case{.name = "error_status_relayed",
             .path = "/v1/responses",
             .body = R"({"model":"gpt-x","input":"x"})",
             .to = To::kRemote,
             .target = "/v1/responses",
             .status = 400,
             .answer = R"({"error":{"message":"bad input"},"usage":{"input_tokens":1,"output_tokens":0}})",
             .stats = {{{"remote"}, {{"input_tokens", 1}, {"output_tokens", 0}, {"requests", 1}}}}},
        Case{
            .name = "stream_flows_through",
            .path = "/v1/responses",
            .body = R"({"model":"gpt-x","input":"x","stream":true})",
            .to = To::kRemote,
            .target = "/v1/responses",
            .status = 200,
            .answer = kStreamed,
            .headers = {{"content-type", "text/event-stream; charset=utf-8"}},
            .stats = {{{"per_model", "gpt-x"},
                       {{"input_tokens", 5}, {"output_tokens", 6}, {"requests", 0}, {"stream_requests", 1}}}},
            .stream = true},
    };
    return all;
}

class Passthrough : public ::testing::TestWithParam<Case> {};

TEST_P(Passthrough, ForwardsToTheSelectedUpstreamAndCounts) {
    const auto& c = GetParam();
    Fixture f;
    RunningServer s(f.config());
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.auth) headers.emplace_back("Authorization", *c.auth);
    auto r = http_request(s.port(), "POST", c.path, c.body, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE(r->complete);
    if (c.answer) {
        EXPECT_EQ(r->body, *c.answer);
    }
    expect_headers(*r, c.headers);
    const FakeUpstream& to = c.to == To::kRemote ? f.remote : c.to == To::kKeyed ? f.keyed : f.local;
    ASSERT_EQ(to.request_count(), 1u);
    EXPECT_EQ(f.remote.request_count() + f.keyed.request_count() + f.local.request_count(), 1u);
    const auto up = to.requests()[0];
    EXPECT_EQ(up.target, c.target);
    EXPECT_EQ(up.body, c.body);  // byte for byte, key order and all
    EXPECT_EQ(up.header("authorization"), c.sent_auth);
    EXPECT_EQ(up.header("user-agent"),
              c.to == To::kKeyed ? std::optional<std::string>("ua/1") : std::nullopt);

    const auto stats = s.stats();
    const std::string endpoint = c.path.substr(std::string_view("/v1").size());
    EXPECT_EQ(stats.keys({"per_endpoint"}), std::vector<std::string>{endpoint});
    EXPECT_EQ(stats.num({"per_endpoint", endpoint, "requests"}), 1u);
    expect_stats(stats, c.stats);
}

INSTANTIATE_TEST_SUITE_P(Cases, Passthrough, ::testing::ValuesIn(cases()), RowName{});

// The counters of one server add up over requests to different upstreams and endpoints.
TEST(Passthrough, CountersAddUpOverRequests) {
    Fixture f;
    RunningServer s(f.config());
    for (const auto& c : cases()) {
        if (c.stream) continue;
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.auth) headers.emplace_back("Authorization", *c.auth);
        auto r = http_request(s.port(), "POST", c.path, c.body, headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.name;
    }
    const auto stats = s.stats();
    EXPECT_EQ(stats.keys({"per_endpoint"}),
              (std::vector<std::string>{"/completions", "/embeddings", "/responses"}));
    EXPECT_EQ(stats.num({"per_endpoint", "/completions", "requests"}), 1u);
    EXPECT_EQ(stats.num({"per_endpoint", "/embeddings", "requests"}), 3u);
    EXPECT_EQ(stats.num({"per_endpoint", "/responses", "requests"}), 1u);
    // 8 + 8 prompt tokens of two remote embeddings, 3 + 2 of the completion, 1 of the 400
    EXPECT_TRUE(stats.has_counts(
        {"remote"}, {{"bypass_requests", 0}, {"input_tokens", 20}, {"output_tokens", 2}, {"requests", 4}}));
    EXPECT_TRUE(stats.has_counts({"llm"}, {{"input_tokens", 8}, {"output_tokens", 0}, {"requests", 1}}));
    EXPECT_TRUE(stats.has_counts({"per_model", "text-emb"},
                                 {{"input_tokens", 16}, {"output_tokens", 0}, {"requests", 2}}));
    EXPECT_EQ(stats.strings({"per_model", "text-emb", "rate_limits"}),
              (std::map<std::string, std::string>{{"x-ratelimit-remaining-tokens", "77"}}));
    EXPECT_TRUE(stats.has_counts({"per_profile", "team"},
                                 {{"input_tokens", 8}, {"output_tokens", 0}, {"requests", 1}}));
}

// Refused before anything is sent: bodies without a string model, paths that only look like
// the endpoints; and an upstream that cannot be reached.
TEST(Passthrough, BadBodiesOtherPathsAndUnreachableUpstreams) {
    struct Refusal {
        std::string path;
        std::string body;
        int status;
        std::optional<std::string> answer;  // exact
        std::string answer_has;
    };
    const Refusal cases[] = {
        {"/v1/embeddings", "not json", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: the body is not JSON"}})", ""},
        {"/v1/embeddings", R"({"input":"x"})", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: the body has no string `model`"}})",
         ""},
        {"/v1/embeddings", R"({"model":5})", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: the body has no string `model`"}})",
         ""},
        {"/v1/completions", R"({"model":"gpt-x","prompt":"x"})", 502, std::nullopt,
         R"("code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"},
        {"/v1/embeddings/", R"({"model":"m"})", 404, "", ""},
        {"/v1/responses/x", R"({"model":"m"})", 404, "", ""},
        {"/v1/completion", R"({"model":"m"})", 404, "", ""},
    };
    Fixture f;
    auto c = f.config();
    c.server.upstream_url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
    RunningServer s(c);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path + " " + k.body);
        auto r = http_request(s.port(), "POST", k.path, k.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (k.answer) {
            EXPECT_EQ(r->body, *k.answer);
        }
        EXPECT_NE(r->body.find(k.answer_has), std::string::npos) << r->body;
    }
    EXPECT_EQ(f.keyed.request_count() + f.local.request_count(), 0u);
}

TEST(Passthrough, ModelLookup) {
    struct Lookup {
        std::string path;
        int status;
        std::optional<std::string> answer;  // exact
        std::string answer_has;
    };
    const Lookup cases[] = {
        {"/v1/models/keyed-model", 200,
         R"({"created":1700000000,"id":"keyed-model","object":"model","owned_by":"keyed"})", ""},
        {"/v1/models/" + local_model_name(), 200, std::nullopt, R"("owned_by":"tollmark-local")"},
        {"/v1/models/org%2Fnone", 404,
         R"({"error":{"code":"MODEL_NOT_FOUND","message":"Model not found: org/none"}})", ""},
    };
    Fixture f;
    RunningServer s(f.config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = http_request(s.port(), "GET", c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.answer) {
            EXPECT_EQ(r->body, *c.answer);
        }
        EXPECT_NE(r->body.find(c.answer_has), std::string::npos) << r->body;
        EXPECT_EQ(r->header("content-type"), "application/json");
    }
}

// The Responses API's local route: with llm.responses_endpoint set, a responses request whose
// last user item the keyword rules keep local, and whose whole body fits the local budget, goes
// there with the local model; anything that fails before the answer starts goes remote.
namespace responses_route {

const std::string kJsonAnswer = R"({"object":"response","usage":{"input_tokens":5,"output_tokens":6}})";

// Answers a responses request whole or as a stream, as the body asks.
void responses_answer(const RecordedRequest& req, Exchange& ex) {
    if (req.body.find(R"("stream":true)") == std::string::npos) {
        ex.respond(200, kJsonAnswer);
        return;
    }
    ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
    ex.chunk(kStreamed);
    ex.end_chunked();
}

enum class Local { kAnswers, kAbsent, kRefuses };

struct Case {
    std::string name;
    std::string body;
    bool endpoint_set = true;
    Local local = Local::kAnswers;
    std::vector<std::pair<std::string, std::string>> headers;
    // Where the answer comes from, and the route of the request in the ledger and /metrics.
    bool answered_locally;
    std::string route;
    // What the local server got, when it was asked (nullopt: never asked).
    std::optional<std::string> local_body;
    std::string local_target = "/llm/responses";
    std::vector<StatsCheck> stats;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kLocalModel = test_config().llm.model;
const std::string kBigInstructions(20000, 'x');

std::string with_local_model(const std::string& body) {
    const std::string from = R"("model":"gpt-x")";
    std::string out = body;
    out.replace(out.find(from), from.size(), R"("model":")" + kLocalModel + R"(")");
    return out;
}

const std::string kShell = R"({"model":"gpt-x","input":"ls -la"})";
const std::string kShellItems =
    R"({"input":[{"role":"developer","content":"be brief"},{"role":"user","content":"explain this repo"},)"
    R"({"role":"assistant","content":"ok"},{"type":"message","role":"user","content":[{"type":"input_text",)"
    R"("text":"run git status"}]}],"model":"gpt-x","store":false})";
const std::string kShellStream = R"({"model":"gpt-x","input":"list the files","stream":true})";
const std::string kRemoteKind =
    R"({"model":"gpt-x","input":"Design a rate limiter for our API and explain it"})";
const std::string kTooBig =
    R"({"model":"gpt-x","instructions":")" + kBigInstructions + R"(","input":"ls -la"})";
const std::string kExplicit = R"({"model":")" + kLocalModel + R"(","input":"hello"})";

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {.name = "shell_string_input_goes_local",
         .body = kShell,
         .answered_locally = true,
         .route = "fast-local",
         .local_body = with_local_model(kShell),
         .stats = {{{"llm"}, {{"input_tokens", 5}, {"output_tokens", 6}, {"requests", 1}}},
                   {{"remote"}, {{"requests", 0}}},
                   {{"per_model", kLocalModel}, {{"requests", 1}}}}},
        {.name = "last_user_item_decides",
         .body = kShellItems,
         .answered_locally = true,
         .route = "fast-local",
         .local_body = with_local_model(kShellItems)},
        {.name = "local_stream_relayed_and_counted",
         .body = kShellStream,
         .answered_locally = true,
         .route = "fast-local",
         .local_body = with_local_model(kShellStream),
         .stats = {{{"llm"},
                    {{"stream_input_tokens", 5}, {"stream_output_tokens", 6}, {"stream_requests", 1}}}}},
        {.name = "other_kind_goes_remote", .body = kRemoteKind, .answered_locally = false, .route = "remote"},
        {.name = "body_over_budget_goes_remote",
         .body = kTooBig,
         .answered_locally = false,
         .route = "remote"},
        {.name = "unset_endpoint_keeps_responses_remote",
         .body = kShell,
         .endpoint_set = false,
         .answered_locally = false,
         .route = "remote"},
        {.name = "bypass_header_goes_remote",
         .body = kShell,
         .headers = {{"x-tollmark-bypass", "true"}},
         .answered_locally = false,
         .route = "remote"},
        {.name = "unreachable_local_falls_back",
         .body = kShell,
         .local = Local::kAbsent,
         .answered_locally = false,
         .route = "fallback",
         .stats = {{{"remote"}, {{"input_tokens", 5}, {"output_tokens", 6}, {"requests", 1}}},
                   {{"llm"}, {{"requests", 0}}}}},
        {.name = "local_refusal_falls_back",
         .body = kShellStream,
         .local = Local::kRefuses,
         .answered_locally = false,
         .route = "fallback",
         .local_body = with_local_model(kShellStream),
         .stats = {{{"per_model", "gpt-x"}, {{"stream_requests", 1}, {"input_tokens", 5}}}}},
        {.name = "explicit_local_model_uses_the_responses_endpoint",
         .body = kExplicit,
         .answered_locally = true,
         .route = "local",
         .local_body = kExplicit},
        {.name = "explicit_local_model_without_it_keeps_the_derived_url",
         .body = kExplicit,
         .endpoint_set = false,
         .answered_locally = true,
         .route = "local",
         .local_body = kExplicit,
         .local_target = "/v1/responses"},
    };
    return all;
}

class ResponsesLocalRoute : public ::testing::TestWithParam<Case> {};

TEST_P(ResponsesLocalRoute, RoutesCountsAndRecords) {
    const auto& c = GetParam();
    tollmark::testing::FakeHandler local;
    if (c.local == Local::kAnswers) local = responses_answer;
    if (c.local == Local::kRefuses) local = answering(404, R"({"error":"not found"})");
    Upstreams up(responses_answer, local);
    auto config = up.config();
    if (c.endpoint_set) config.llm.responses_endpoint = up.local_url("/llm/responses");
    config.llm.max_context = 4096;  // 6,144 bytes of body
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tollmark-responses-" + std::to_string(::getpid()) + "-" + c.name);
    std::filesystem::remove_all(dir);
    config.usage.ledger_enabled = true;
    config.usage.ledger = (dir / "usage.db").string();
    {
        RunningServer s(config);
        auto r = http_request(s.port(), "POST", "/v1/responses", c.body, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->body, c.body.find(R"("stream":true)") != std::string::npos ? kStreamed : kJsonAnswer);

        const auto locals = up.local_requests();
        if (c.local_body) {
            ASSERT_EQ(locals.size(), 1u);
            EXPECT_EQ(locals[0].target, c.local_target);
            EXPECT_EQ(locals[0].body, *c.local_body);
            EXPECT_EQ(locals[0].header("authorization"), std::nullopt);
        } else {
            EXPECT_EQ(locals.size(), 0u);
        }
        const auto remotes = up.remote_requests();
        ASSERT_EQ(remotes.size(), c.answered_locally ? 0u : 1u);
        if (!remotes.empty()) {
            EXPECT_EQ(remotes[0].body, c.body);  // the client's body, unchanged
        }

        expect_stats(s.stats(), c.stats);
        const std::string requested = c.body == kExplicit ? kLocalModel : "gpt-x";
        auto m = http_request(s.port(), "GET", "/metrics");
        ASSERT_TRUE(m);
        const std::string line = R"(tollmark_requests_total{endpoint="responses",route=")" + c.route +
                                 R"(",model=")" + requested + R"(",status="200"} 1)";
        EXPECT_NE(m->body.find(line + "\n"), std::string::npos) << line << "\n" << m->body;
        s.state().ledger->flush();
    }
    auto report = tollmark::usage::read_report(config.usage.ledger.value(), 0, "route");
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->lines.size(), 1u);
    EXPECT_EQ(report->lines[0].key, c.route);
    EXPECT_EQ(report->total.local_requests, c.answered_locally ? 1u : 0u);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResponsesLocalRoute, ::testing::ValuesIn(cases()), RowName{});

}  // namespace responses_route

}  // namespace
