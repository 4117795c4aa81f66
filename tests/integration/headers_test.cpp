// Headers through the proxy, each way: what a client sends that a remote upstream gets (and the
// local server does not), and what an upstream answers with that reaches the client, on
// answers read whole and on streams.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"

using namespace testing_support;
using tollmark::testing::Exchange;
using tollmark::testing::FakeHeaders;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kLocalModel = test_config().llm.model;

// What an SDK and a browser-based client send besides the body.
const Headers kClientHeaders = {
    {"OpenAI-Organization", "org-1"},    {"OpenAI-Project", "proj-1"},
    {"OpenAI-Beta", "assistants=v2"},    {"X-Stainless-Lang", "js"},
    {"x-stainless-retry-count", "0"},    {"session_id", "s-1"},
    {"x-client-request-id", "c-1"},      {"x-session-affinity", "aff-1"},
    {"User-Agent", "OpenAI/JS 7.0.0"},   {"Authorization", "Bearer sk-client"},
    {"x-api-key", "sk-ant-client"},      {"Cookie", "session=secret"},
    {"Origin", "http://localhost:3000"}, {"Referer", "http://localhost:3000/chat"},
    {"Accept-Encoding", "gzip, br"},     {"Proxy-Authorization", "Basic dTpw"},
    {"Connection", "keep-alive, x-hop"}, {"x-hop", "1"},
};

// What a remote upstream gets of them (names as the fake records them: lower case).
const std::vector<std::pair<std::string, std::string>> kPassed = {
    {"openai-organization", "org-1"}, {"openai-project", "proj-1"},     {"openai-beta", "assistants=v2"},
    {"x-stainless-lang", "js"},       {"x-stainless-retry-count", "0"}, {"session_id", "s-1"},
    {"x-client-request-id", "c-1"},   {"x-session-affinity", "aff-1"},
};
const std::vector<std::string> kNotPassed = {"x-api-key", "cookie",           "origin",
                                             "referer",   "accept-encoding",  "proxy-authorization",
                                             "x-hop",     "x-tollmark-bypass"};
// Credentials the local server never gets.
const std::vector<std::string> kCredentials = {"authorization", "x-api-key", "cookie", "proxy-authorization"};

// What the upstream answers with besides the body.
const FakeHeaders kAnswerHeaders = {
    {"retry-after", "7"},
    {"retry-after-ms", "7000"},
    {"openai-processing-ms", "123"},
    {"openai-version", "2020-10-01"},
    {"x-request-id", "req-9"},
    {"x-tollmark-request-id", "forged"},
    {"set-cookie", "a=b; Path=/"},
    {"alt-svc", "h3=\":443\""},
    {"strict-transport-security", "max-age=31536000"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "no-store"},
};

const std::string kJsonUsage =
    R"({"id":"r1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})";
const std::string kSse =
    "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\ndata: [DONE]\n\n";

// Streams when asked to, whole otherwise; a body that says "please-429" gets a rate-limit
// refusal, and one the local server gets with "too-long" a context overflow.
void answer(const RecordedRequest& req, Exchange& ex) {
    FakeHeaders h = kAnswerHeaders;
    if (req.body.find("please-429") != std::string::npos) {
        ex.respond(429, R"({"error":{"message":"slow down","type":"requests","code":"rate_limit_exceeded"}})",
                   h);
        return;
    }
    if (req.body.find(R"("stream":true)") == std::string::npos) {
        ex.respond(200, kJsonUsage, h);
        return;
    }
    h.emplace_back("content-type", "text/event-stream");
    ex.begin_chunked(200, h);
    ex.chunk(kSse);
    ex.end_chunked();
}

void local_answer(const RecordedRequest& req, Exchange& ex) {
    if (req.body.find("too-long") != std::string::npos) {
        ex.respond(400, R"({"error":{"message":"the request exceeds the available context size"}})");
        return;
    }
    answer(req, ex);
}

struct Fixture {
    FakeUpstream remote{answer};
    FakeUpstream local{local_answer};
    // "gpt-x" goes to the default upstream, which has no key of its own; "gpt-ua" to one with
    // a key and a user agent of its own.
    tollmark::Config config() const {
        auto c = test_config();
        c.server.upstream_url = remote.url("/v1");
        c.llm.endpoint = local.url("/v1/chat/completions");
        c.upstreams.push_back({.name = "agent",
                               .url = remote.url("/agent"),
                               .api_key = "sk-up",
                               .user_agent = "tm/1",
                               .models = {"gpt-ua"}});
        return c;
    }
};

std::string chat(std::string_view model, std::string_view text, bool stream) {
    return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
           std::string(text) + R"("}])" + (stream ? R"(,"stream":true)" : "") + "}";
}

struct Case {
    std::string name;
    std::string path;
    // The body for a model.
    std::string (*body)(std::string_view model);
    bool bypass = false;
    int status = 200;
    bool streamed = false;
    // The upstream's x-request-id comes back once more as x-tollmark-request-id.
    bool request_id = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {.name = "chat_json",
         .path = "/v1/chat/completions",
         .body = [](std::string_view m) { return chat(m, "hello", false); },
         .request_id = true},
        {.name = "chat_bypass",
         .path = "/v1/chat/completions",
         .body = [](std::string_view m) { return chat(m, "hello", false); },
         .bypass = true},
        {.name = "chat_stream",
         .path = "/v1/chat/completions",
         .body = [](std::string_view m) { return chat(m, "hello", true); },
         .streamed = true},
        // The SDKs' retries read retry-after off a refusal, streamed request or not.
        {.name = "chat_stream_refused",
         .path = "/v1/chat/completions",
         .body = [](std::string_view m) { return chat(m, "please-429", true); },
         .status = 429,
         .streamed = true},
        {.name = "chat_json_refused",
         .path = "/v1/chat/completions",
         .body = [](std::string_view m) { return chat(m, "please-429", false); },
         .status = 429,
         .request_id = true},
        {.name = "embeddings_json",
         .path = "/v1/embeddings",
         .body = [](std::string_view m) { return R"({"model":")" + std::string(m) + R"(","input":"hi"})"; },
         .request_id = true},
        {.name = "responses_stream",
         .path = "/v1/responses",
         .body =
             [](std::string_view m) {
                 return R"({"model":")" + std::string(m) + R"(","input":"hello","stream":true})";
             },
         .streamed = true},
    };
    return all;
}

class HeadersThroughTheProxy : public ::testing::TestWithParam<Case> {};

TEST_P(HeadersThroughTheProxy, EachWay) {
    const Case& c = GetParam();
    LogCapture log;
    Fixture f;
    RunningServer s(f.config());
    struct Via {
        std::string model;
        std::string authorization;
        std::string user_agent;
    };
    const Via vias[] = {{"gpt-x", "Bearer sk-client", "OpenAI/JS 7.0.0"}, {"gpt-ua", "Bearer sk-up", "tm/1"}};
    for (const Via& via : vias) {
        SCOPED_TRACE(via.model);
        Headers headers = kClientHeaders;
        headers.emplace_back("x-tollmark-bypass", c.bypass ? "true" : "false");
        const std::size_t before = f.remote.request_count();
        auto r = http_request(s.port(), "POST", c.path, c.body(via.model), headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        ASSERT_EQ(f.remote.request_count(), before + 1);
        EXPECT_EQ(f.local.request_count(), 0u);

        // To the upstream.
        const RecordedRequest sent = f.remote.requests()[before];
        for (const auto& [name, value] : kPassed) EXPECT_EQ(sent.header(name), value) << name;
        for (const auto& name : kNotPassed) EXPECT_EQ(sent.header(name), std::nullopt) << name;
        EXPECT_EQ(sent.header("authorization"), via.authorization);
        EXPECT_EQ(sent.header_count("user-agent"), 1u);
        EXPECT_EQ(sent.header("user-agent"), via.user_agent);
        EXPECT_EQ(sent.header_count("host"), 1u);
        EXPECT_EQ(sent.header("host"), "127.0.0.1:" + std::to_string(f.remote.port()));
        EXPECT_EQ(sent.header_count("content-type"), 1u);
        EXPECT_EQ(sent.header("content-type"), "application/json");

        // Back to the client.
        expect_headers(*r, {{"retry-after", "7"},
                            {"retry-after-ms", "7000"},
                            {"openai-processing-ms", "123"},
                            {"openai-version", "2020-10-01"},
                            {"x-request-id", "req-9"},
                            {"set-cookie", std::nullopt},
                            {"alt-svc", std::nullopt},
                            {"strict-transport-security", std::nullopt}});
        EXPECT_EQ(r->all("x-tollmark-request-id"),
                  c.request_id ? std::vector<std::string>{"req-9"} : std::vector<std::string>{});
        // The proxy may allow the client's origin itself; the upstream's "*" never speaks for it.
        for (const auto& v : r->all("access-control-allow-origin")) EXPECT_NE(v, "*");
        EXPECT_EQ(r->all("cache-control"), std::vector<std::string>{c.streamed ? "no-cache" : "no-store"});
    }
    ASSERT_TRUE(wait_until([&] { return s.requests_finished() == 2; }));
    for (const char* secret : {"sk-client", "sk-up", "sk-ant-client", "session=secret", "dTpw"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadersThroughTheProxy, ::testing::ValuesIn(cases()), RowName{});

// The local server gets none of the client's credentials, whatever the endpoint and however it
// was chosen.
TEST(HeadersThroughTheProxy, LocalServerGetsNoCredentials) {
    struct Request {
        const char* name;
        std::string path;
        std::string body;
    };
    const Request requests[] = {
        {"explicit local chat", "/v1/chat/completions", chat(kLocalModel, "hello", false)},
        {"explicit local stream", "/v1/chat/completions", chat(kLocalModel, "hello", true)},
        {"fast-local chat", "/v1/chat/completions", chat("gpt-x", "list the files", false)},
        {"fast-local stream", "/v1/chat/completions", chat("gpt-x", "list the files", true)},
        {"embeddings", "/v1/embeddings", R"({"model":")" + kLocalModel + R"(","input":"hi"})"},
        {"messages", "/v1/messages",
         R"({"model":")" + kLocalModel + R"(","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"},
    };
    Fixture f;
    RunningServer s(f.config());
    for (const auto& q : requests) {
        SCOPED_TRACE(q.name);
        const std::size_t before = f.local.request_count();
        auto r = http_request(s.port(), "POST", q.path, q.body, kClientHeaders);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        ASSERT_EQ(f.local.request_count(), before + 1);
        const RecordedRequest sent = f.local.requests()[before];
        for (const auto& name : kCredentials) EXPECT_EQ(sent.header(name), std::nullopt) << name;
    }
    EXPECT_EQ(f.remote.request_count(), 0u);
}

// A fast-routed stream that overflowed the local server's context goes to the remote upstream;
// when that refuses it, its refusal and the headers a retry needs reach the client.
TEST(HeadersThroughTheProxy, RemoteRefusalAfterALocalOverflowKeepsItsHeaders) {
    Fixture f;
    RunningServer s(f.config());
    // "list the files" goes local, "too-long" makes the local server overflow, "please-429"
    // makes the remote one refuse.
    auto r = http_request(s.port(), "POST", "/v1/chat/completions",
                          chat("gpt-x", "list the files too-long please-429", true), kClientHeaders);
    ASSERT_TRUE(r);
    ASSERT_EQ(f.local.request_count(), 1u);
    ASSERT_EQ(f.remote.request_count(), 1u);
    EXPECT_EQ(r->status, 429) << r->body;
    expect_headers(*r, {{"retry-after", "7"},
                        {"retry-after-ms", "7000"},
                        {"x-request-id", "req-9"},
                        {"set-cookie", std::nullopt}});
    EXPECT_EQ(f.remote.requests()[0].header("openai-organization"), "org-1");
}

}  // namespace
