// The non-streaming chat paths end to end, with fake local and remote servers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"

using namespace testing_support;
using tollmark::testing::Exchange;
using tollmark::testing::FakeHandler;
using tollmark::testing::FakeHeaders;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;
using Counts = StatsDoc::Counts;

namespace {

const std::string kUsage10_5 =
    R"({"id":"r1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})";
const std::string kLocalAnswer = R"({"id":"l1","usage":{"prompt_tokens":3,"completion_tokens":4}})";
const std::string kLocalModel = test_config().llm.model;

std::string chat_body(std::string_view model, std::string_view user_text, bool stream = false) {
    std::string b = R"({"model":")" + std::string(model) +
                    R"(","messages":[{"role":"system","content":"be brief"},)"
                    R"({"role":"user","content":")" +
                    std::string(user_text) + R"("}])";
    if (stream) b += R"(,"stream":true)";
    b += "}";
    return b;
}

FakeHandler remote_answers() {
    return answering(
        200, kUsage10_5,
        {{"x-request-id", "req-123"}, {"X-RateLimit-Remaining-Requests", "99"}, {"retry-after", "1"}});
}
FakeHandler local_answers() { return answering(200, kLocalAnswer); }

// What agents send reaches the upstream as the client wrote it (these bodies are already in
// the written form: known keys first, compact).
TEST(ChatRemote, AgentBodiesReachTheUpstreamAsWritten) {
    const std::string kAgentBodies[] = {
        // second turn of a tool-calling loop, as the client library hands the answer back
        R"({"model":"gpt-x","messages":[{"role":"developer","content":"use tools"},{"role":"user","content":"weather?"},)"
        R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"w",)"
        R"("arguments":"{}"},"index":0}],"refusal":null},{"role":"tool","content":"sunny","tool_call_id":"c1"}],)"
        R"("tools":[{"type":"function","function":{"name":"w","description":"weather","parameters":{"type":"object"},)"
        R"("strict":true},"cache_control":{"type":"ephemeral"}}],"tool_choice":{"type":"function","function":{"name":"w"}}})",
        R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}],"stop":"END"})",
        R"({"model":"gpt-x","messages":[{"role":"assistant","content":null,"refusal":"I can't"},{"role":"user","content":"ok"}]})",
        R"({"model":"gpt-x","messages":[{"role":"user","content":[{"type":"text","text":"what's this","cache_control":)"
        R"({"type":"ephemeral"}},{"type":"input_audio","input_audio":{"data":"AAA=","format":"wav"}},{"type":"file",)"
        R"("file":{"file_id":"f1"}},{"type":"image_url","image_url":{"url":"data:,","detail":"low","format":"image/png"}}]}]})",
        R"({"model":"gpt-x","messages":[{"role":"function","content":"42","name":"calc"},{"role":"user","content":"go"}],)"
        R"("tools":[{"type":"function","function":{"name":"calc"}}]})",
    };
    Upstreams up(remote_answers(), local_answers());
    RunningServer s(up.config());
    for (const auto& body : kAgentBodies) {
        SCOPED_TRACE(body);
        const std::size_t before = up.remote_hits();
        auto r = http_request(s.port(), "POST", "/v1/chat/completions", body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        ASSERT_EQ(up.remote_hits(), before + 1);
        EXPECT_EQ(up.remote_requests()[before].body, body);
    }
}

// What is still malformed is refused and logged without its content.
TEST(ChatRemote, MalformedMessagesAreRefusedWithoutTheirContentInTheLog) {
    struct Refused {
        std::string body;
        std::string reason;
    };
    const Refused refused[] = {
        {R"({"model":"gpt-x","messages":[{"role":"critic","content":"secret plan"}]})",
         "messages[0].role: unknown variant, expected one of"},
        {R"({"model":"gpt-x","messages":[{"role":"user","content":[{"type":"text"}]}]})",
         "messages[0].content: data did not match any variant of untagged enum MessageContent"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body);
        LogCapture log("info");
        Upstreams up(remote_answers(), local_answers());
        RunningServer s(up.config());
        auto r = http_request(s.port(), "POST", "/v1/chat/completions", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 422);
        EXPECT_EQ(up.remote_hits() + up.local_hits(), 0u);
        EXPECT_TRUE(log.contains("Request refused: status=422 reason=Failed to deserialize")) << log.text();
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
        EXPECT_FALSE(log.contains("secret plan"));
        EXPECT_FALSE(log.contains("critic"));
    }
}

// Values an upstream sends are passed on only when they cannot break the answer's head; an
// encoded body keeps its Content-Encoding.
TEST(ChatRemote, UpstreamHeaderValues) {
    struct Case {
        const char* name;
        FakeHeaders upstream;
        HeaderChecks answer;
    };
    const Case cases[] = {
        {"clean",
         {{"x-request-id", "abc-1"}, {"content-encoding", "gzip"}},
         {{"x-tollmark-request-id", "abc-1"}, {"content-encoding", "gzip"}}},
        {"not visible ASCII",
         {{"x-request-id",
           "abc\xff\xfe"
           "Set-Cookie: injected=1"}},
         {{"x-tollmark-request-id", std::nullopt}, {"set-cookie", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Upstreams up(answering(200, kUsage10_5, c.upstream));
        RunningServer s(up.config());
        auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("gpt-x", "hi"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, kUsage10_5);
        expect_headers(*r, c.answer);
    }
}

// Over-long model names are refused before anything is sent, and never reach the counters or
// the log.
TEST(ChatRemote, ModelNamesUpTo256Bytes) {
    const std::string too_long(257, 'n');
    struct Case {
        const char* name;
        const char* path;
        std::string model;
        int status;
        std::string answer;  // empty: the upstream's
        std::size_t upstream_hits;
    };
    const Case cases[] = {
        {"256 bytes", "/v1/chat/completions", std::string(256, 'm'), 200, "", 1},
        {"257 bytes", "/v1/chat/completions", too_long, 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: model name longer than 256 bytes"}})",
         0},
        {"257 bytes, embeddings", "/v1/embeddings", too_long, 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: model name longer than 256 bytes"}})",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("info");
        Upstreams up(answering(200, kUsage10_5));
        RunningServer s(up.config());
        auto r = http_request(s.port(), "POST", c.path, chat_body(c.model, "hi"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.answer.empty() ? kUsage10_5 : c.answer);
        EXPECT_EQ(up.remote_hits(), c.upstream_hits);
        EXPECT_FALSE(s.stats().mentions(too_long));
        EXPECT_FALSE(log.contains(too_long));
    }
}

// The shipped configuration needs nothing more: no upstreams and no profiles, so the key a
// client already has goes along to the default upstream (here a fake in its place).
TEST(DefaultConfiguration, PassesTheClientsOwnKeyThrough) {
    auto shipped = tollmark::Config::load(TOLLMARK_SOURCE_DIR "/config/default.yaml");
    ASSERT_TRUE(shipped) << shipped.error().debug();
    EXPECT_EQ(shipped->server.upstream_url, "https://api.openai.com/v1");
    EXPECT_TRUE(shipped->upstreams.empty());
    EXPECT_TRUE(shipped->api_key_profiles.empty());

    FakeUpstream remote{answering(200, kUsage10_5)};
    tollmark::Config config = *shipped;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = remote.url("/v1");
    config.usage.ledger_enabled = false;
    RunningServer s(config);
    for (const std::string model : {"gpt-4.1-mini", "some-model-nobody-lists"}) {
        auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat_body(model, "fix the loop"),
                              {{"Authorization", "Bearer sk-users-own-key"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
    }
    ASSERT_EQ(remote.request_count(), 2u);
    for (const auto& sent : remote.requests()) {
        EXPECT_EQ(sent.target, "/v1/chat/completions");
        EXPECT_EQ(sent.header("authorization"), "Bearer sk-users-own-key");
    }
}

TEST(ChatRemote, RelaysStatusBodyAndHeadersAndRecordsUsage) {
    LogCapture log;
    Upstreams up(remote_answers(), local_answers());
    RunningServer s(up.config());
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("gpt-x", "fix the loop"),
                          {{"Authorization", "Bearer client-token"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kUsage10_5);
    expect_headers(*r, {{"content-type", "application/json"},
                        {"x-tollmark-request-id", "req-123"},
                        {"x-ratelimit-remaining-requests", "99"},
                        // The upstream's headers come back as they came (the SDKs' retries
                        // read retry-after).
                        {"x-request-id", "req-123"},
                        {"retry-after", "1"}});
    ASSERT_EQ(up.remote_hits(), 1u);
    auto sent = up.remote_requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer client-token");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_FALSE(sent.header("user-agent"));
    EXPECT_EQ(sent.body, chat_body("gpt-x", "fix the loop"));
    EXPECT_EQ(up.local_hits(), 0u);
    const auto stats = s.stats();
    EXPECT_TRUE(stats.has_counts(
        {"remote"}, {{"bypass_requests", 0}, {"input_tokens", 10}, {"output_tokens", 5}, {"requests", 1}}));
    EXPECT_TRUE(stats.has_counts({"per_model", "gpt-x"},
                                 {{"input_tokens", 10}, {"output_tokens", 5}, {"requests", 1}}));
    EXPECT_EQ(stats.strings({"per_model", "gpt-x", "rate_limits"}),
              (std::map<std::string, std::string>{{"x-ratelimit-remaining-requests", "99"}}));
    EXPECT_EQ(stats.num({"requests_processed"}), 1u);
    EXPECT_TRUE(log.contains("Chat completion request: model=gpt-x, messages=2, stream=false, bypass=false"));
    EXPECT_TRUE(log.contains("Non-stream complete (model=gpt-x elapsed="));
    EXPECT_TRUE(log.contains("s status=200 OK)"));
    EXPECT_FALSE(log.contains("client-token"));
}

// Only the word "true", in any letter case, sends a request straight to the upstream; it is
// then counted as a bypass rather than a remote request.
TEST(ChatRemote, BypassHeaderOnlyForTheWordTrue) {
    struct Case {
        const char* value;
        bool bypass;
    };
    // ("true " cannot be sent: HTTP drops the trailing blank.)
    const Case cases[] = {{"true", true}, {"TRUE", true}, {"1", false},
                          {"yes", false}, {"", false},    {"truee", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        LogCapture log;
        Upstreams up(remote_answers(), local_answers());
        RunningServer s(up.config());
        // "list the files" would go local; bypass sends it straight to the upstream.
        auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("gpt-x", "list the files"),
                              {{"x-tollmark-bypass", c.value}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(up.remote_hits(), c.bypass ? 1u : 0u);
        EXPECT_EQ(up.local_hits(), c.bypass ? 0u : 1u);
        EXPECT_TRUE(log.contains(c.bypass ? "bypass=true" : "bypass=false"));
        const auto stats = s.stats();
        if (c.bypass) {
            EXPECT_EQ(r->body, kUsage10_5);
            expect_headers(
                *r, {{"x-tollmark-request-id", std::nullopt}, {"x-ratelimit-remaining-requests", "99"}});
            EXPECT_TRUE(stats.has_counts(
                {"remote"},
                {{"bypass_requests", 1}, {"input_tokens", 10}, {"output_tokens", 5}, {"requests", 0}}));
        } else {
            EXPECT_EQ(r->body, kLocalAnswer);
            EXPECT_EQ(stats.num({"remote", "bypass_requests"}), 0u);
        }
    }
}

// Which credentials reach which upstream: a configured key replaces the client's value, without
// one the client's value passes verbatim, and a profile token picks its chain. No key or
// token shows in /stats or in the log.
enum class To { kDefault, kKeyed };

struct CredentialCase {
    std::string name;
    std::string model;
    std::optional<std::string> client_auth;
    To to;
    std::string target;
    std::optional<std::string> sent_auth;
    std::optional<std::string> user_agent;
    std::optional<std::string> profile;
};
void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class ChatCredentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(ChatCredentials, ReachTheUpstreamTheyBelongTo) {
    const auto& c = GetParam();
    LogCapture log;
    FakeUpstream remote{answering(200, kUsage10_5)};
    FakeUpstream keyed{answering(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})")};
    auto config = test_config();
    config.server.upstream_url = remote.url("/v1");
    config.upstreams.push_back({.name = "keyed",
                                .url = keyed.url("/api"),
                                .api_key = "sk-configured",
                                .user_agent = "tollmark-test/1",
                                .models = {"model-k"}});
    config.upstreams.push_back({.name = "plain", .url = remote.url("/v1"), .models = {"model-p"}});
    config.api_key_profiles.push_back({.name = "team", .key = "team-key", .chain = {"plain", "keyed"}});
    RunningServer s(config);

    std::vector<std::pair<std::string, std::string>> headers;
    if (c.client_auth) headers.emplace_back("Authorization", *c.client_auth);
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat_body(c.model, "fix it"), headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    const FakeUpstream& to = c.to == To::kKeyed ? keyed : remote;
    const FakeUpstream& other = c.to == To::kKeyed ? remote : keyed;
    ASSERT_EQ(to.request_count(), 1u);
    EXPECT_EQ(other.request_count(), 0u);
    const auto sent = to.requests()[0];
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.header("authorization"), c.sent_auth);
    EXPECT_EQ(sent.header("user-agent"), c.user_agent);

    const auto stats = s.stats();
    if (c.profile) {
        EXPECT_EQ(stats.keys({"per_profile"}), std::vector<std::string>{*c.profile});
        EXPECT_EQ(stats.counts({"per_profile", *c.profile}), (Counts{{"input_tokens", 1},
                                                                     {"output_tokens", 2},
                                                                     {"requests", 1},
                                                                     {"stream_requests", 0},
                                                                     {"total_tokens", 3}}));
    } else {
        EXPECT_TRUE(stats.keys({"per_profile"}).empty()) << stats.text();
    }
    for (const char* secret : {"sk-configured", "team-key"}) {
        EXPECT_FALSE(stats.mentions(secret)) << secret;
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChatCredentials,
                         ::testing::Values(CredentialCase{.name = "configured_key_replaces_the_clients",
                                                          .model = "model-k",
                                                          .client_auth = "Bearer mine",
                                                          .to = To::kKeyed,
                                                          .target = "/api/chat/completions",
                                                          .sent_auth = "Bearer sk-configured",
                                                          .user_agent = "tollmark-test/1"},
                                           CredentialCase{
                                               .name = "without_a_key_the_clients_value_passes_verbatim",
                                               .model = "other",
                                               .client_auth = "Token abc",
                                               .to = To::kDefault,
                                               .target = "/v1/chat/completions",
                                               .sent_auth = "Token abc"},
                                           CredentialCase{.name = "no_key_and_no_client_value_no_header",
                                                          .model = "other",
                                                          .to = To::kDefault,
                                                          .target = "/v1/chat/completions"},
                                           CredentialCase{.name = "profile_token_picks_its_chain",
                                                          .model = "model-k",
                                                          .client_auth = "bearer team-key",
                                                          .to = To::kKeyed,
                                                          .target = "/api/chat/completions",
                                                          .sent_auth = "Bearer sk-configured",
                                                          .user_agent = "tollmark-test/1",
                                                          .profile = "team"}),
                         RowName{});

// What the proxy makes of the remote's answer, or of its absence: the status, the body and the
// headers the client gets, and what /stats and the log keep of it.
struct AnswerCase {
    std::string name;
    FakeHandler remote;  // null: nothing listens there
    int status;
    std::optional<std::string> body;  // the exact answer
    std::string body_has;             // or a part of it
    HeaderChecks headers;
    Counts remote_stats;
    std::vector<std::string> log;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ChatRemoteAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ChatRemoteAnswer, IsRelayedAndRecorded) {
    const auto& c = GetParam();
    LogCapture log;
    Upstreams up(c.remote);
    RunningServer s(up.config());
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("m", "anything"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.body) {
        EXPECT_EQ(r->body, *c.body);
    }
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
    expect_headers(*r, c.headers);
    const auto stats = s.stats();
    EXPECT_TRUE(stats.has_counts({"remote"}, c.remote_stats));
    EXPECT_EQ(stats.num({"requests_processed"}), 1u);
    for (const auto& line : c.log) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatRemoteAnswer,
    ::testing::Values(
        // Not JSON: relayed as it is, labelled JSON, not recorded.
        AnswerCase{.name = "html_body",
                   .remote = answering(200, "<html>hi</html>", {{"content-type", "text/html"}}),
                   .status = 200,
                   .body = "<html>hi</html>",
                   .headers = {{"content-type", "application/json"}},
                   .remote_stats = {{"requests", 0}, {"input_tokens", 0}, {"output_tokens", 0}}},
        // Counts that are not unsigned integers: recorded as zeros.
        AnswerCase{.name = "usage_not_in_whole_numbers",
                   .remote = answering(200, R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-1}})"),
                   .status = 200,
                   .body = R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-1}})",
                   .remote_stats = {{"requests", 1}, {"input_tokens", 0}, {"output_tokens", 0}}},
        // An error status with a JSON body: relayed with its headers, recorded.
        AnswerCase{.name = "rate_limited",
                   .remote = answering(429, R"({"error":"slow down"})",
                                       {{"x-ratelimit-remaining-requests", "0"}, {"retry-after", "5"}}),
                   .status = 429,
                   .body = R"({"error":"slow down"})",
                   .headers = {{"x-ratelimit-remaining-requests", "0"}, {"retry-after", "5"}},
                   .remote_stats = {{"requests", 1}, {"input_tokens", 0}, {"output_tokens", 0}}},
        AnswerCase{
            .name = "body_cut_short",
            .remote =
                [](const RecordedRequest&, Exchange& ex) {
                    ex.send_head(200, {}, 1000);
                    ex.write("{\"partial\":");
                    ex.reset();
                },
            .status = 502,
            .body_has =
                R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream response: )",
            .remote_stats = {{"requests", 0}}},
        // Nothing listening: the call failure, and the ERROR line with its flags.
        AnswerCase{.name = "nothing_listening",
                   .status = 502,
                   .body_has = "Upstream error: Failed to call upstream: ",
                   .remote_stats = {{"requests", 0}},
                   .log = {"Non-stream connect failed (model=m elapsed=",
                           "body_bytes=~16 connect=true timeout=false): "}}),
    RowName{});

// Where a request goes (the local model, the fast local path, the remote, the fallback) and
// what the server that answers it receives. Every request carries the client's credentials:
// the remote gets them as they are, the local server never.
struct RouteCase {
    std::string name;
    FakeHandler local;  // null: nothing listens there (the remote always answers)
    std::string body;
    int status;
    std::optional<std::string> answer;  // the exact answer
    std::string answer_has;             // or a part of it
    HeaderChecks headers;
    std::size_t remote_hits;
    std::size_t local_hits;
    std::optional<std::string> forwarded;  // the body the server that was asked got
    std::vector<std::string> log;
    std::vector<StatsCheck> stats;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class ChatRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ChatRoute, ReachesTheRightServer) {
    const auto& c = GetParam();
    LogCapture log;
    Upstreams up(remote_answers(), c.local);
    RunningServer s(up.config());
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", c.body,
                          {{"Authorization", "Bearer secret-client"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.answer) {
        EXPECT_EQ(r->body, *c.answer);
    }
    EXPECT_NE(r->body.find(c.answer_has), std::string::npos) << r->body;
    expect_headers(*r, c.headers);
    ASSERT_EQ(up.remote_hits(), c.remote_hits);
    ASSERT_EQ(up.local_hits(), c.local_hits);
    for (const auto& sent : up.remote_requests()) {
        EXPECT_EQ(sent.header("authorization"), "Bearer secret-client");
        if (c.forwarded) {
            EXPECT_EQ(sent.body, *c.forwarded);
        }
    }
    for (const auto& sent : up.local_requests()) {
        EXPECT_FALSE(sent.header("authorization"));
        EXPECT_FALSE(sent.header("user-agent"));
        if (c.forwarded) {
            EXPECT_EQ(sent.body, *c.forwarded);
        }
    }
    for (const auto& line : c.log) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    expect_stats(s.stats(), c.stats);
    EXPECT_FALSE(log.contains("secret-client"));
}

std::string long_history_body() {
    return R"({"model":"gpt-x","messages":[{"role":"user","content":")" + std::string(13000, 'a') +
           R"("},{"role":"assistant","content":"ok"},{"role":"user","content":"who are you"}],"temperature":0.2,"seed":7})";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatRoute,
    ::testing::Values(
        // The client named the local model: all of it goes there, nothing cut.
        RouteCase{.name = "explicit_local_keeps_the_whole_body",
                  .local = local_answers(),
                  .body = chat_body(kLocalModel, std::string(20000, 'x')),
                  .status = 200,
                  .answer = kLocalAnswer,
                  .local_hits = 1,
                  .forwarded = chat_body(kLocalModel, std::string(20000, 'x')),
                  .log = {"Local LLM complete (model=qwen2-vl-7b-instruct-q4_k_m elapsed="},
                  .stats = {{{"llm"}, {{"input_tokens", 3}, {"output_tokens", 4}, {"requests", 1}}}}},
        RouteCase{.name = "explicit_local_down_never_falls_back",
                  .body = chat_body(kLocalModel, "list the files"),
                  .status = 502,
                  .answer_has = "Upstream error: Failed to call local LLM: ",
                  .log = {"Local LLM failed (model=qwen2-vl-7b-instruct-q4_k_m elapsed="}},
        // Letter case matters: this one is not the local model.
        RouteCase{.name = "local_model_name_in_other_letter_case_goes_remote",
                  .body = chat_body("QWEN2-VL-7B-INSTRUCT-Q4_K_M", "fix it"),
                  .status = 200,
                  .answer = kUsage10_5,
                  .remote_hits = 1,
                  .forwarded = chat_body("QWEN2-VL-7B-INSTRUCT-Q4_K_M", "fix it")},
        // An old message too large for the local budget is dropped, the newest kept, and the
        // model becomes the local one.
        RouteCase{
            .name = "fast_local_drops_what_exceeds_the_budget",
            .local = local_answers(),
            .body = long_history_body(),
            .status = 200,
            .answer = kLocalAnswer,
            .local_hits = 1,
            .forwarded =
                R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"who are you"}],"temperature":0.2,"seed":7})",
            .log = {"Fast routing (non-stream): intent=META conf=0.90 \u2192 local LLM, messages 1/3"},
            .stats = {{{"per_model", "qwen2-vl-7b-instruct-q4_k_m"},
                       {{"input_tokens", 3}, {"output_tokens", 4}, {"requests", 1}}}}},
        RouteCase{.name = "fast_local_shell",
                  .local = local_answers(),
                  .body = chat_body("gpt-x", "ls -la in src"),
                  .status = 200,
                  .answer = kLocalAnswer,
                  .local_hits = 1,
                  .log = {"intent=SHELL conf=0.80 \u2192 local LLM, messages 2/2"}},
        // An agent's system prompt over the local budget: the local server would get the
        // instructions without the question, so the request stays remote and says why.
        RouteCase{
            .name = "fast_local_over_budget_stays_remote",
            .local = local_answers(),
            .body = R"({"model":"gpt-x","messages":[{"role":"system","content":")" + std::string(13000, 's') +
                    R"("},{"role":"user","content":"git status"}]})",
            .status = 200,
            .answer = kUsage10_5,
            .remote_hits = 1,
            .log = {"Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 stays remote: system 13000 B + "
                    "tools 0 B + last user turn 210 B exceed the local allowance of 12288 B"}},
        // SIMPLE_CODE (0.7) is not listed: remote.
        RouteCase{.name = "simple_code_goes_remote",
                  .local = local_answers(),
                  .body = chat_body("gpt-x", "fix the loop"),
                  .status = 200,
                  .answer = kUsage10_5,
                  .remote_hits = 1},
        // The requested model and every message go to the remote.
        RouteCase{.name = "fast_local_down_falls_back_to_remote",
                  .body = chat_body("gpt-x", "list the files"),
                  .status = 200,
                  .answer = kUsage10_5,
                  .remote_hits = 1,
                  .forwarded = chat_body("gpt-x", "list the files"),
                  .log = {"connect=true timeout=false",
                          "Fast routing (non-stream): local LLM unavailable (Upstream error: Failed to call "
                          "local LLM: ",
                          "), falling back to remote"}},
        // A local error status is the answer: no fallback. Not JSON: relayed, nothing recorded.
        RouteCase{.name = "fast_local_error_status_is_the_answer",
                  .local = answering(500, "local exploded", {{"x-ratelimit-x", "1"}}),
                  .body = chat_body("gpt-x", "list the files"),
                  .status = 500,
                  .answer = "local exploded",
                  .headers = {{"content-type", "application/json"}, {"x-ratelimit-x", std::nullopt}},
                  .local_hits = 1,
                  .stats = {{{"llm"}, {{"input_tokens", 0}, {"output_tokens", 0}, {"requests", 0}}}}}),
    RowName{});

// Refused by the body's reader before the handler: not counted as requests.
TEST(ChatIntake, ExtractorRejectionsAreNotCounted) {
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
        int status;
        std::string starts;
        std::string has;
    };
    const Case cases[] = {
        {"not JSON content", "text/plain", "{}", 415,
         "Expected request with `Content-Type: application/json`", ""},
        {"bad syntax", "application/json", "{\"model\":", 400,
         "Failed to parse the request body as JSON: ", ""},
        {"wrong shape", "application/json", R"({"model":"m"})", 422,
         "Failed to deserialize the JSON body into the target type: ", "missing field `messages`"},
    };
    LogCapture log;
    RunningServer s(test_config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http_request(s.port(), "POST", "/v1/chat/completions", c.body,
                              {{"Content-Type", c.content_type}}, false);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_TRUE(r->body.starts_with(c.starts)) << r->body;
        EXPECT_NE(r->body.find(c.has), std::string::npos) << r->body;
        EXPECT_EQ(s.requests_processed(), 0u);
    }
}

TEST(ChatIntake, ClientGoneEndsTheUpstreamWait) {
    LogCapture log;
    std::atomic<bool> upstream_saw_close{false};
    FakeUpstream slow{[&](const RecordedRequest&, Exchange& ex) {
        upstream_saw_close = ex.wait_for_peer_close(std::chrono::seconds(10));
    }};
    auto c = test_config();
    c.server.upstream_url = slow.url("/v1");
    RunningServer s(c);
    {
        RawConnection conn(s.port());
        std::string body = chat_body("m", "fix it");
        conn.send_all(
            "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
            "application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(wait_until([&] { return slow.request_count() == 1; }));
    }
    EXPECT_TRUE(wait_until([&] { return upstream_saw_close.load(); }, std::chrono::seconds(5)));
}

}  // namespace
