// The non-streaming chat paths end to end, with fake local and remote servers.
#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"

using namespace testing_support;
using tollmark::testing::Exchange;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;
using tollmark::testing::unused_port;

namespace {

const std::string kUsage10_5 = R"({"id":"r1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})";

std::string chat_body(std::string_view model, std::string_view user_text, bool stream = false) {
    std::string b = R"({"model":")" + std::string(model) + R"(","messages":[{"role":"system","content":"be brief"},)"
                    R"({"role":"user","content":")" + std::string(user_text) + R"("}])";
    if (stream) b += R"(,"stream":true)";
    b += "}";
    return b;
}

struct Fixture {
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) {
        ex.respond(200, kUsage10_5, {{"x-request-id", "req-123"}, {"X-RateLimit-Remaining-Requests", "99"}, {"retry-after", "1"}});
    }};
    FakeUpstream local{[](const RecordedRequest&, Exchange& ex) {
        ex.respond(200, R"({"id":"l1","usage":{"prompt_tokens":3,"completion_tokens":4}})");
    }};
    tollmark::Config config() const {
        auto c = test_config();
        c.server.upstream_url = remote.url("/v1");
        c.llm.endpoint = local.url("/v1/chat/completions");
        return c;
    }
};

// What agents send reaches the upstream as the client wrote it (these bodies are already in
// the written form: known keys first, compact); what is still malformed is refused and logged
// without its content.
TEST(ChatRemote, AgentTrafficPassesUnchanged) {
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
    Fixture f;
    RunningServer s(f.config());
    for (const auto& body : kAgentBodies) {
        SCOPED_TRACE(body);
        const std::size_t before = f.remote.request_count();
        auto r = http_request(s.port(), "POST", "/v1/chat/completions", body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        ASSERT_EQ(f.remote.request_count(), before + 1);
        EXPECT_EQ(f.remote.requests()[before].body, body);
    }

    LogCapture log("info");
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
        const std::size_t before = f.remote.request_count();
        auto r = http_request(s.port(), "POST", "/v1/chat/completions", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 422);
        EXPECT_EQ(f.remote.request_count(), before);
        ASSERT_TRUE(log.wait_for("Request refused: status=422 reason=Failed to deserialize"));
        EXPECT_TRUE(log.contains(c.reason));
    }
    EXPECT_FALSE(log.contains("secret plan"));
    EXPECT_FALSE(log.contains("critic"));
}

// Values an upstream sends are passed on only when they cannot break the answer's head; an
// encoded body keeps its Content-Encoding. Over-long model names never reach the counters or
// the log.
TEST(ChatRemote, UpstreamHeadersAndModelNames) {
    LogCapture log("info");
    FakeUpstream remote{[](const RecordedRequest& req, Exchange& ex) {
        if (req.body.find("\"dirty\"") != std::string::npos) {
            ex.respond(200, kUsage10_5, {{"x-request-id", "abc\xff\xfe" "Set-Cookie: injected=1"}});
        } else {
            ex.respond(200, kUsage10_5, {{"x-request-id", "abc-1"}, {"content-encoding", "gzip"}});
        }
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    auto clean = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("clean", "hi"));
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->header("x-tollmark-request-id"), "abc-1");
    EXPECT_EQ(clean->header("content-encoding"), "gzip");
    auto dirty = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("dirty", "hi"));
    ASSERT_TRUE(dirty);
    EXPECT_EQ(dirty->status, 200);
    EXPECT_FALSE(dirty->header("x-tollmark-request-id"));
    EXPECT_FALSE(dirty->header("set-cookie"));

    const std::string longest(256, 'm');
    auto ok = http_request(s.port(), "POST", "/v1/chat/completions", chat_body(longest, "hi"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    const std::string too_long(257, 'n');
    for (const char* path : {"/v1/chat/completions", "/v1/embeddings"}) {
        auto r = http_request(s.port(), "POST", path, chat_body(too_long, "hi"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << path;
        EXPECT_EQ(r->body, R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: model name longer than 256 bytes"}})");
    }
    EXPECT_EQ(remote.request_count(), 3u);
    EXPECT_EQ(s.stats_json().find(too_long), std::string::npos);
    EXPECT_FALSE(log.contains(too_long));
}

TEST(ChatRemote, RelaysStatusBodyAndHeadersAndRecordsUsage) {
    LogCapture log;
    Fixture f;
    RunningServer s(f.config());
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("gpt-x", "fix the loop"),
                          {{"Authorization", "Bearer client-token"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kUsage10_5);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("x-tollmark-request-id"), "req-123");
    EXPECT_EQ(r->header("x-ratelimit-remaining-requests"), "99");
    EXPECT_FALSE(r->header("retry-after"));
    ASSERT_EQ(f.remote.request_count(), 1u);
    auto up = f.remote.requests()[0];
    EXPECT_EQ(up.method, "POST");
    EXPECT_EQ(up.target, "/v1/chat/completions");
    EXPECT_EQ(up.header("authorization"), "Bearer client-token");
    EXPECT_EQ(up.header("content-type"), "application/json");
    EXPECT_FALSE(up.header("user-agent"));
    EXPECT_EQ(up.body, chat_body("gpt-x", "fix the loop"));
    EXPECT_EQ(f.local.request_count(), 0u);
    const auto stats = s.stats_json();
    EXPECT_NE(stats.find(R"("remote":{"bypass_requests":0,"input_tokens":10,"output_tokens":5,"requests":1,)"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("gpt-x":{"input_tokens":10,"output_tokens":5,"rate_limits":{"x-ratelimit-remaining-requests":"99"},"requests":1,)"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("requests_processed":1)"), std::string::npos);
    EXPECT_TRUE(log.contains("Chat completion request: model=gpt-x, messages=2, stream=false, bypass=false"));
    EXPECT_TRUE(log.contains("Non-stream complete (model=gpt-x elapsed="));
    EXPECT_TRUE(log.contains("s status=200 OK)"));
    EXPECT_FALSE(log.contains("client-token"));
}

TEST(ChatRemote, BypassHeaderOnlyForTheWordTrue) {
    LogCapture log;
    Fixture f;
    RunningServer s(f.config());
    // "list the files" would go local; bypass sends it straight to the upstream.
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("gpt-x", "list the files"),
                          {{"x-tollmark-bypass", "TRUE"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->header("x-tollmark-request-id"));
    EXPECT_EQ(r->header("x-ratelimit-remaining-requests"), "99");
    EXPECT_EQ(f.remote.request_count(), 1u);
    EXPECT_EQ(f.local.request_count(), 0u);
    EXPECT_TRUE(log.contains("bypass=true"));
    auto stats = s.stats_json();
    EXPECT_NE(stats.find(R"("remote":{"bypass_requests":1,"input_tokens":10,"output_tokens":5,"requests":0,)"), std::string::npos) << stats;

    // ("true " cannot be sent: HTTP drops the trailing blank.)
    for (const char* v : {"1", "yes", "", "truee"}) {
        auto o = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("gpt-x", "list the files"),
                              {{"x-tollmark-bypass", v}});
        ASSERT_TRUE(o);
        EXPECT_EQ(o->status, 200);
    }
    EXPECT_EQ(f.local.request_count(), 4u);  // normal decision: fast local
    EXPECT_EQ(f.remote.request_count(), 1u);
}

TEST(ChatRemote, CredentialsKeyInjectionPassthroughAndProfiles) {
    LogCapture log;
    Fixture f;
    FakeUpstream keyed{[](const RecordedRequest&, Exchange& ex) { ex.respond(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})"); }};
    auto c = f.config();
    c.upstreams.push_back({.name = "keyed", .url = keyed.url("/api"), .api_key = "sk-configured",
                           .user_agent = "tollmark-test/1", .models = {"model-k"}});
    c.upstreams.push_back({.name = "plain", .url = f.remote.url("/v1"), .models = {"model-p"}});
    c.api_key_profiles.push_back({.name = "team", .key = "team-key", .chain = {"plain", "keyed"}});
    RunningServer s(c);

    // The configured key replaces the client's value.
    ASSERT_TRUE(http_request(s.port(), "POST", "/v1/chat/completions", chat_body("model-k", "fix it"),
                             {{"Authorization", "Bearer mine"}}));
    ASSERT_EQ(keyed.request_count(), 1u);
    EXPECT_EQ(keyed.requests()[0].header("authorization"), "Bearer sk-configured");
    EXPECT_EQ(keyed.requests()[0].header("user-agent"), "tollmark-test/1");
    EXPECT_EQ(keyed.requests()[0].target, "/api/chat/completions");

    // No key: the client's value goes through verbatim, whatever its scheme.
    ASSERT_TRUE(http_request(s.port(), "POST", "/v1/chat/completions", chat_body("other", "fix it"),
                             {{"Authorization", "Token abc"}}));
    ASSERT_EQ(f.remote.request_count(), 1u);
    EXPECT_EQ(f.remote.requests()[0].header("authorization"), "Token abc");

    // No key and no client value: no header at all.
    ASSERT_TRUE(http_request(s.port(), "POST", "/v1/chat/completions", chat_body("other", "fix it")));
    EXPECT_FALSE(f.remote.requests()[1].header("authorization"));

    // A profile token picks its chain's upstream for a model it lists and names the profile.
    ASSERT_TRUE(http_request(s.port(), "POST", "/v1/chat/completions", chat_body("model-k", "fix it"),
                             {{"Authorization", "bearer team-key"}}));
    EXPECT_EQ(keyed.request_count(), 2u);
    auto stats = s.stats_json();
    EXPECT_NE(stats.find(R"("per_profile":{"team":{"input_tokens":1,"output_tokens":2,"requests":1,"stream_requests":0,"total_tokens":3}})"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("sk-configured"), std::string::npos);
    EXPECT_EQ(stats.find("team-key"), std::string::npos);
    EXPECT_FALSE(log.contains("sk-configured"));
    EXPECT_FALSE(log.contains("team-key"));
}

TEST(ChatRemote, UpstreamErrorsAndOddBodies) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest& r, Exchange& ex) {
        if (r.body.find("html") != std::string::npos) {
            ex.respond(200, "<html>hi</html>", {{"content-type", "text/html"}});
        } else if (r.body.find("float") != std::string::npos) {
            ex.respond(200, R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-1}})");
        } else if (r.body.find("limited") != std::string::npos) {
            ex.respond(429, R"({"error":"slow down"})", {{"x-ratelimit-remaining-requests", "0"}, {"retry-after", "5"}});
        } else {
            ex.send_head(200, {}, 1000);
            ex.write("{\"partial\":");
            ex.reset();
        }
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    auto html = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("m", "html please"));
    ASSERT_TRUE(html);
    EXPECT_EQ(html->status, 200);
    EXPECT_EQ(html->body, "<html>hi</html>");
    EXPECT_EQ(html->header("content-type"), "application/json");
    auto fl = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("m", "float please"));
    ASSERT_TRUE(fl);
    auto lim = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("m", "limited please"));
    ASSERT_TRUE(lim);
    EXPECT_EQ(lim->status, 429);
    EXPECT_EQ(lim->body, R"({"error":"slow down"})");
    EXPECT_EQ(lim->header("x-ratelimit-remaining-requests"), "0");
    EXPECT_FALSE(lim->header("retry-after"));
    auto cut = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("m", "cut please"));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 502);
    EXPECT_NE(cut->body.find(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream response: )"), std::string::npos) << cut->body;
    auto stats = s.stats_json();
    // html: not JSON, not recorded; float: recorded with zeros; 429: JSON, recorded.
    EXPECT_NE(stats.find(R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":2,)"), std::string::npos) << stats;
    EXPECT_EQ(s.requests_processed(), 4u);

    // Nothing listening: 502 with the call failure, and the ERROR line with its flags.
    auto c2 = test_config();
    c2.server.upstream_url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
    RunningServer down(c2);
    auto r = http_request(down.port(), "POST", "/v1/chat/completions", chat_body("m", "anything"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_NE(r->body.find("Upstream error: Failed to call upstream: "), std::string::npos) << r->body;
    EXPECT_TRUE(log.contains("Non-stream connect failed (model=m elapsed="));
    EXPECT_TRUE(log.contains("body_bytes=~16 connect=true timeout=false): "));
}

TEST(ChatLocal, ExplicitLocalKeepsEverythingAndNeverFallsBack) {
    LogCapture log;
    Fixture f;
    auto c = f.config();
    RunningServer s(c);
    std::string big(20000, 'x');
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat_body(c.llm.model, big),
                          {{"Authorization", "Bearer secret-client"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(f.local.request_count(), 1u);
    auto got = f.local.requests()[0];
    EXPECT_EQ(got.body, chat_body(c.llm.model, big));  // no truncation
    EXPECT_FALSE(got.header("authorization"));
    EXPECT_FALSE(got.header("user-agent"));
    EXPECT_TRUE(log.contains("Local LLM complete (model=qwen2-vl-7b-instruct-q4_k_m elapsed="));
    auto stats = s.stats_json();
    EXPECT_NE(stats.find(R"("llm":{"input_tokens":3,"output_tokens":4,"requests":1,)"), std::string::npos) << stats;

    // The local server is down: 502, and the remote is never asked.
    auto c2 = f.config();
    c2.llm.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/chat/completions";
    RunningServer down(c2);
    auto e = http_request(down.port(), "POST", "/v1/chat/completions", chat_body(c2.llm.model, "list the files"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 502);
    EXPECT_NE(e->body.find("Upstream error: Failed to call local LLM: "), std::string::npos) << e->body;
    EXPECT_EQ(f.remote.request_count(), 0u);
    EXPECT_TRUE(log.contains("Local LLM failed (model=qwen2-vl-7b-instruct-q4_k_m elapsed="));
    // Letter case matters: this one is not the local model.
    auto other = http_request(down.port(), "POST", "/v1/chat/completions", chat_body("QWEN2-VL-7B-INSTRUCT-Q4_K_M", "fix it"));
    ASSERT_TRUE(other);
    EXPECT_EQ(f.remote.request_count(), 1u);
}

TEST(ChatLocal, FastRoutingTruncatesAndRewritesTheModel) {
    LogCapture log;
    Fixture f;
    auto c = f.config();
    RunningServer s(c);
    // An old message too large for the local budget is dropped, the newest kept.
    std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":")" + std::string(13000, 'a') +
                       R"("},{"role":"assistant","content":"ok"},{"role":"user","content":"who are you"}],"temperature":0.2,"seed":7})";
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(f.local.request_count(), 1u);
    EXPECT_EQ(f.local.requests()[0].body,
              R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"who are you"}],"temperature":0.2,"seed":7})");
    EXPECT_EQ(f.remote.request_count(), 0u);
    EXPECT_TRUE(log.contains("Fast routing (non-stream): intent=META conf=0.90 \u2192 local LLM, messages 1/3"));
    auto shell = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("gpt-x", "ls -la in src"));
    ASSERT_TRUE(shell);
    EXPECT_EQ(f.local.request_count(), 2u);
    EXPECT_TRUE(log.contains("intent=SHELL conf=0.80 \u2192 local LLM, messages 2/2"));
    // SIMPLE_CODE (0.7) is not listed: remote.
    ASSERT_TRUE(http_request(s.port(), "POST", "/v1/chat/completions", chat_body("gpt-x", "fix the loop")));
    EXPECT_EQ(f.remote.request_count(), 1u);
    auto stats = s.stats_json();
    EXPECT_NE(stats.find(R"("qwen2-vl-7b-instruct-q4_k_m":{"input_tokens":6,"output_tokens":8,"rate_limits":{},"requests":2,)"), std::string::npos) << stats;
}

TEST(ChatLocal, FallbackToRemoteAndLocalStatusesRelayed) {
    LogCapture log;
    Fixture f;
    auto c = f.config();
    c.llm.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/chat/completions";
    RunningServer s(c);
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("gpt-x", "list the files"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kUsage10_5);
    ASSERT_EQ(f.remote.request_count(), 1u);
    EXPECT_EQ(f.remote.requests()[0].body, chat_body("gpt-x", "list the files"));  // original model, all messages
    EXPECT_TRUE(log.contains("connect=true timeout=false"));
    EXPECT_TRUE(log.contains("Fast routing (non-stream): local LLM unavailable (Upstream error: Failed to call local LLM: "));
    EXPECT_TRUE(log.contains("), falling back to remote"));

    // A local 500 is the answer: no fallback.
    FakeUpstream broken{[](const RecordedRequest&, Exchange& ex) { ex.respond(500, "local exploded", {{"x-ratelimit-x", "1"}}); }};
    auto c2 = f.config();
    c2.llm.endpoint = broken.url("/v1/chat/completions");
    RunningServer s2(c2);
    auto e = http_request(s2.port(), "POST", "/v1/chat/completions", chat_body("gpt-x", "list the files"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 500);
    EXPECT_EQ(e->body, "local exploded");
    EXPECT_EQ(e->header("content-type"), "application/json");
    EXPECT_FALSE(e->header("x-ratelimit-x"));
    EXPECT_EQ(f.remote.request_count(), 1u);
    // Not JSON: relayed, nothing recorded.
    auto stats = s2.stats_json();
    EXPECT_NE(stats.find(R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,)"), std::string::npos) << stats;
}

TEST(ChatIntake, ExtractorRejectionsAreNotCounted) {
    LogCapture log;
    RunningServer s(test_config());
    auto wrong_type = http_request(s.port(), "POST", "/v1/chat/completions", "{}", {{"Content-Type", "text/plain"}}, false);
    ASSERT_TRUE(wrong_type);
    EXPECT_EQ(wrong_type->status, 415);
    auto syntax = http_request(s.port(), "POST", "/v1/chat/completions", "{\"model\":");
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax->status, 400);
    EXPECT_EQ(syntax->body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << syntax->body;
    auto shape = http_request(s.port(), "POST", "/v1/chat/completions", R"({"model":"m"})");
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->status, 422);
    EXPECT_EQ(shape->body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u) << shape->body;
    EXPECT_NE(shape->body.find("missing field `messages`"), std::string::npos);
    EXPECT_EQ(s.requests_processed(), 0u);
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
        conn.send_all("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(FakeUpstream::eventually([&] { return slow.request_count() == 1; }));
    }
    EXPECT_TRUE(FakeUpstream::eventually([&] { return upstream_saw_close.load(); }, std::chrono::seconds(5)));
}

}  // namespace
