// The streaming path end to end: byte-exact relay, usage from the stream, breaks, the two
// fallbacks, error relays and client disconnects.
#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"

using namespace testing_support;
using tollmark::testing::Exchange;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;
using tollmark::testing::unused_port;

namespace {

std::string stream_body(std::string_view model, std::string_view user_text, std::string_view extra = "") {
    return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
           std::string(user_text) + R"("}],"stream":true)" + std::string(extra) + "}";
}

const std::vector<std::string> kChunks = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: {\"choices\":[],\"usa",
    "ge\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n",
    "data: [DONE]\n\n",
};

// Sends a streaming chat request on a raw connection (for tests that read the answer's bytes
// as they come, or close early).
void post_stream(RawConnection& conn, const char* version = "HTTP/1.1") {
    const std::string body = stream_body("gpt-x", "fix it");
    conn.send_all(std::string("POST /v1/chat/completions ") + version +
                  "\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string joined() {
    std::string s;
    for (const auto& c : kChunks) s += c;
    return s;
}

// What a client that did not ask for usage receives: the same without the usage-only event,
// which the proxy asked for on its own account.
std::string relayed() {
    std::string s = joined();
    const std::string usage_event = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n";
    s.erase(s.find(usage_event), usage_event.size());
    return s;
}

void send_sse(Exchange& ex, int status = 200, tollmark::testing::FakeHeaders extra = {}) {
    auto headers = extra;
    headers.emplace_back("content-type", "text/event-stream");
    ex.begin_chunked(status, headers);
    for (const auto& c : kChunks) {
        ex.chunk(c);
        ex.pause(std::chrono::milliseconds(20));
    }
    ex.end_chunked();
}

TEST(Stream, RelaysBytesExactlyAndCountsUsage) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) {
        send_sse(ex, 200, {{"x-ratelimit-remaining-tokens", "500"}, {"x-request-id", "abc"}, {"x-ratelimit-bad", "caf\xc3\xa9"}});
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    c.api_key_profiles.push_back({.name = "me", .key = "k1", .chain = {}});
    RunningServer s(c);
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", stream_body("gpt-x", "fix it"),
                          {{"Authorization", "Bearer k1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->body, relayed());
    EXPECT_EQ(r->header("content-type"), "text/event-stream");
    EXPECT_EQ(r->header("cache-control"), "no-cache");
    EXPECT_EQ(r->header("x-accel-buffering"), "no");
    EXPECT_EQ(r->header("x-ratelimit-remaining-tokens"), "500");
    EXPECT_FALSE(r->header("x-ratelimit-bad"));
    EXPECT_FALSE(r->header("x-tollmark-request-id"));
    // usage added to the body sent upstream, the client's auth passed through
    ASSERT_EQ(remote.request_count(), 1u);
    EXPECT_EQ(remote.requests()[0].body,
              R"({"model":"gpt-x","messages":[{"role":"user","content":"fix it"}],"stream":true,"stream_options":{"include_usage":true}})");
    EXPECT_EQ(remote.requests()[0].header("authorization"), "Bearer k1");
    ASSERT_TRUE(log.wait_for("Stream complete (model=gpt-x elapsed="));
    EXPECT_TRUE(log.contains("bytes=" + std::to_string(relayed().size()) + ")"));
    auto stats = s.stats_json();
    EXPECT_NE(stats.find(R"("gpt-x":{"input_tokens":10,"output_tokens":5,"rate_limits":{"x-ratelimit-remaining-tokens":"500"},"requests":0,"stream_requests":1,"total_tokens":15})"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("per_profile":{"me":{"input_tokens":10,"output_tokens":5,"requests":0,"stream_requests":1,"total_tokens":15}})"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("stream_input_tokens":10,"stream_mid_errors":0,"stream_output_tokens":5,"stream_requests":1)"), std::string::npos) << stats;
}

// Usage the client asked for itself reaches it; options the proxy does not know pass on, and
// options without include_usage are completed like absent ones.
TEST(Stream, UsageEventReachesOnlyClientsThatAskedForIt) {
    struct Case {
        std::string options;
        std::string forwarded;
        bool client_gets_usage;
    };
    const Case cases[] = {
        {R"(,"stream_options":{"include_usage":true})", R"("stream_options":{"include_usage":true})", true},
        {R"(,"stream_options":{"include_obfuscation":false})",
         R"("stream_options":{"include_usage":true,"include_obfuscation":false})", false},
        {R"(,"stream_options":{"include_usage":null})", R"("stream_options":{"include_usage":true})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) { send_sse(ex); }};
        auto cfg = test_config();
        cfg.server.upstream_url = remote.url("/v1");
        RunningServer s(cfg);
        auto r = http_request(s.port(), "POST", "/v1/chat/completions", stream_body("gpt-x", "fix it", c.options));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->complete);
        EXPECT_EQ(r->body, c.client_gets_usage ? joined() : relayed());
        ASSERT_EQ(remote.request_count(), 1u);
        EXPECT_NE(remote.requests()[0].body.find(c.forwarded), std::string::npos) << remote.requests()[0].body;
        EXPECT_NE(s.stats_json().find(R"("stream_input_tokens":10,"stream_mid_errors":0,"stream_output_tokens":5)"),
                  std::string::npos);
    }
}

TEST(Stream, ClientStreamOptionsAndBypassHeaderAreKept) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) { send_sse(ex); }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    auto r = http_request(s.port(), "POST", "/v1/chat/completions",
                          stream_body("gpt-x", "fix it", R"(,"stream_options":{"include_usage":false})"),
                          {{"x-tollmark-bypass", "true"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(remote.request_count(), 1u);
    EXPECT_NE(remote.requests()[0].body.find(R"("stream_options":{"include_usage":false})"), std::string::npos);
    EXPECT_EQ(s.stats_json().find("\"bypass_requests\":1"), std::string::npos);
}

TEST(Stream, MidStreamBreakEndsTheResponseAbnormally) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        ex.chunk(kChunks[0]);
        ex.pause(std::chrono::milliseconds(50));
        ex.reset();
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", stream_body("gpt-x", "fix it"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->complete);  // no final chunk
    EXPECT_EQ(r->body, kChunks[0]);
    ASSERT_TRUE(log.wait_for("Stream mid-response disconnect (model=gpt-x elapsed="));
    EXPECT_TRUE(log.contains("bytes=" + std::to_string(kChunks[0].size()) + " connect=false timeout=false): "));
    EXPECT_NE(s.stats_json().find("\"stream_mid_errors\":1"), std::string::npos);
}

TEST(Stream, ExplicitLocalUnavailableAndRemoteSendFailure) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) { send_sse(ex); }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    c.llm.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/chat/completions";
    RunningServer s(c);
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", stream_body(c.llm.model, "list the files"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_NE(r->body.find("Upstream error: Local LLM unavailable: "), std::string::npos) << r->body;
    EXPECT_EQ(remote.request_count(), 0u);
    EXPECT_TRUE(log.contains("Local LLM stream failed (model=qwen2-vl-7b-instruct-q4_k_m elapsed="));
    EXPECT_TRUE(log.contains("\u2014 explicit local request, not falling back"));

    const auto dead = unused_port();
    auto c2 = test_config();
    c2.server.upstream_url = "http://127.0.0.1:" + std::to_string(dead) + "/v1";
    RunningServer s2(c2);
    auto e = http_request(s2.port(), "POST", "/v1/chat/completions", stream_body("gpt-x", "fix it"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 502);
    EXPECT_NE(e->body.find("Upstream error: Failed to call upstream: "), std::string::npos);
    EXPECT_TRUE(log.contains("Stream connect failed (model=gpt-x elapsed="));
    EXPECT_TRUE(log.contains("body_bytes=~6 connect=true timeout=false body=false decode=false): "));
    EXPECT_TRUE(log.contains(" | debug: "));
    // The probe names the URL's own port.
    EXPECT_TRUE(log.wait_for("TCP probe 127.0.0.1:" + std::to_string(dead) + " \u2192 unreachable: "));
    auto stats = s2.stats_json();
    EXPECT_NE(stats.find("\"stream_requests\":1"), std::string::npos);  // counted before sending
}

TEST(Stream, RefusedLocalSendFallsBackToRemote) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) { send_sse(ex, 200, {{"x-ratelimit-limit", "9"}}); }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    c.llm.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/chat/completions";
    RunningServer s(c);
    std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":")" + std::string(13000, 'a') +
                       R"("},{"role":"user","content":"list the files"}],"stream":true})";
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", body, {{"Authorization", "Bearer mine"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, relayed());
    ASSERT_EQ(remote.request_count(), 1u);
    auto sent = remote.requests()[0];
    // The requested model and every client message, with stream_options added.
    EXPECT_EQ(sent.body, R"({"model":"gpt-x","messages":[{"role":"user","content":")" + std::string(13000, 'a') +
                             R"("},{"role":"user","content":"list the files"}],"stream":true,"stream_options":{"include_usage":true}})");
    EXPECT_EQ(sent.header("authorization"), "Bearer mine");
    EXPECT_TRUE(log.contains("Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 1/2"));
    EXPECT_TRUE(log.contains("\u2014 falling back to remote"));
    ASSERT_TRUE(log.wait_for("Stream complete"));
    auto stats = s.stats_json();
    // Counted once as a local stream under the local model; tokens and rate limits go to the requested model.
    EXPECT_NE(stats.find(R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":1,)"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("gpt-x":{"input_tokens":10,"output_tokens":5,"rate_limits":{"x-ratelimit-limit":"9"},"requests":0,"stream_requests":0,)"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("stream_input_tokens":10,"stream_mid_errors":0,"stream_output_tokens":5,"stream_requests":0)"), std::string::npos) << stats;
}

TEST(Stream, LocalContextOverflowAndOtherLocal400s) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest& r, Exchange& ex) {
        if (r.body.find("remote-fails") != std::string::npos) {
            ex.respond(503, R"({"error":"busy"})");
        } else {
            send_sse(ex);
        }
    }};
    FakeUpstream local{[](const RecordedRequest& r, Exchange& ex) {
        if (r.body.find("Context") != std::string::npos) {
            ex.respond(400, R"({"error":"Context window"})");
        } else if (r.body.find("plain") != std::string::npos) {
            ex.respond(400, "{\"error\":\"bad \xff request\"}");
        } else {
            ex.respond(400, R"({"error":"prompt exceeds the context size"})");
        }
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    c.llm.endpoint = local.url("/v1/chat/completions");
    RunningServer s(c);

    // After the overflow, the remote gets the requested model and the client's messages.
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", stream_body("gpt-x", "list the files"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, relayed());
    EXPECT_EQ(r->header("content-type"), "text/event-stream");
    ASSERT_EQ(remote.request_count(), 1u);
    EXPECT_EQ(remote.requests()[0].body,
              R"({"model":"gpt-x","messages":[{"role":"user","content":"list the files"}],"stream":true,"stream_options":{"include_usage":true}})");
    EXPECT_TRUE(log.contains("Local LLM 400 (model=gpt-x): {\"error\":\"prompt exceeds the context size\"}"));
    EXPECT_TRUE(log.contains("Context overflow \u2014 falling back to remote for model=gpt-x"));
    EXPECT_TRUE(log.contains("Fallback request: url=" + remote.url("/v1/chat/completions") + " model=gpt-x auth_source=none"));
    EXPECT_TRUE(log.contains("Fallback to remote succeeded: status=200 OK"));

    // "Context" with a capital C only: relayed as a JSON 400.
    auto cap = http_request(s.port(), "POST", "/v1/chat/completions", stream_body("gpt-x", "list the files Context"));
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->status, 400);
    EXPECT_EQ(cap->header("content-type"), "application/json");
    EXPECT_EQ(cap->body, R"({"error":"Context window"})");
    auto plain = http_request(s.port(), "POST", "/v1/chat/completions", stream_body("gpt-x", "list the files plain"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    EXPECT_EQ(plain->body, "{\"error\":\"bad \xff request\"}");  // bytes unchanged
    EXPECT_TRUE(log.contains("Local LLM 400 (model=gpt-x): {\"error\":\"bad \xef\xbf\xbd request\"}"));

    // Explicit local: no fallback.
    auto ex = http_request(s.port(), "POST", "/v1/chat/completions", stream_body(c.llm.model, "hello"));
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->status, 400);
    EXPECT_TRUE(log.contains("Context overflow on explicit local request (model=qwen2-vl-7b-instruct-q4_k_m) \u2014 not falling back"));

    // The remote fallback answered with an error: relayed as JSON with its status.
    auto bad = http_request(s.port(), "POST", "/v1/chat/completions", stream_body("gpt-x", "list the files remote-fails"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 503);
    EXPECT_EQ(bad->header("content-type"), "application/json");
    EXPECT_EQ(bad->body, R"({"error":"busy"})");
    EXPECT_TRUE(log.contains("Fallback to remote failed: status=503 Service Unavailable body={\"error\":\"busy\"}"));
    EXPECT_EQ(remote.request_count(), 2u);
}

TEST(Stream, RemoteErrorStatusIsRelayedAsAStream) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) {
        ex.respond(429, R"({"error":{"message":"rate limited"}})", {{"X-RateLimit-Remaining-Requests", "0"}});
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", stream_body("gpt-x", "fix it"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->header("content-type"), "text/event-stream");
    EXPECT_EQ(r->header("x-ratelimit-remaining-requests"), "0");
    EXPECT_EQ(r->body, R"({"error":{"message":"rate limited"}})");
    EXPECT_TRUE(log.contains("Stream upstream returned non-2xx: 429 Too Many Requests (model=gpt-x local=false)"));
    auto stats = s.stats_json();
    EXPECT_NE(stats.find(R"("rate_limits":{"x-ratelimit-remaining-requests":"0"})"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("stream_input_tokens":0)"), std::string::npos);
}

TEST(Stream, Http10ClientGetsTheBytesUntilClose) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) { send_sse(ex); }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    RawConnection conn(s.port());
    post_stream(conn, "HTTP/1.0");
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->header("transfer-encoding"));
    EXPECT_TRUE(r->complete);  // ended by the close
    EXPECT_EQ(r->body, relayed());
    EXPECT_TRUE(log.wait_for("Stream complete (model=gpt-x"));
}

// Nothing is held back for a write to gather more: the head reaches the client before any
// event exists, each event before the next one is sent; what arrives together (the last
// events and the end) may leave together and still frames exactly.
TEST(Stream, EachPieceLeavesBeforeTheNextExists) {
    std::atomic<int> step{0};
    auto wait_step = [&](int v, Exchange& ex) {
        for (int i = 0; i < 1000 && step.load() < v; ++i)
            if (!ex.pause(std::chrono::milliseconds(5))) return false;
        return step.load() >= v;
    };
    FakeUpstream remote{[&](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        if (!wait_step(1, ex)) return;
        ex.chunk(kChunks[0]);
        if (!wait_step(2, ex)) return;
        std::string rest;
        for (std::size_t i = 1; i < kChunks.size(); ++i) {
            char size[20];
            std::snprintf(size, sizeof size, "%zx\r\n", kChunks[i].size());
            rest += size + kChunks[i] + "\r\n";
        }
        ex.write(rest + "0\r\n\r\n");  // the rest and the end in one write
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    RawConnection conn(s.port());
    post_stream(conn);
    ASSERT_TRUE(conn.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
    step = 1;
    ASSERT_TRUE(conn.read_until([](const std::string& b) { return b.find("Hel") != std::string::npos; }));
    step = 2;
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->body, relayed());
    // The connection is still usable: the answer ended with its last chunk, not a close.
    EXPECT_TRUE(conn.send_all("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto h = conn.read_response();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
}

TEST(Stream, ClientGoneDropsTheUpstreamQuietly) {
    LogCapture log;
    std::atomic<bool> saw_close{false};
    FakeUpstream remote{[&](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        ex.chunk(kChunks[0]);
        saw_close = ex.wait_for_peer_close(std::chrono::seconds(10));
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    {
        RawConnection conn(s.port());
        post_stream(conn);
        ASSERT_TRUE(conn.read_until([](const std::string& b) { return b.find("Hel") != std::string::npos; }));
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(FakeUpstream::eventually([&] { return saw_close.load(); }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(log.contains("Stream mid-response disconnect"));
    EXPECT_FALSE(log.contains("Stream complete"));
    EXPECT_NE(s.stats_json().find("\"stream_mid_errors\":0"), std::string::npos);
}

// A client that sends a lot ahead while its stream runs is not buffered without bound, and when
// it leaves after that, the upstream request still ends at once.
TEST(Stream, BytesSentAheadAreBoundedAndALeavingClientIsStillNoticed) {
    std::atomic<bool> saw_close{false};
    FakeUpstream remote{[&](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        ex.chunk(kChunks[0]);
        saw_close = ex.wait_for_peer_close(std::chrono::seconds(10));
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    {
        RawConnection conn(s.port());
        post_stream(conn);
        ASSERT_TRUE(conn.read_until([](const std::string& b) { return b.find("Hel") != std::string::npos; }));
        ASSERT_TRUE(conn.send_all(std::string(3 << 20, 'x')));  // past every buffer the server keeps
    }
    EXPECT_TRUE(FakeUpstream::eventually([&] { return saw_close.load(); }, std::chrono::seconds(5)));
}

TEST(Stream, SlowReaderSlowsTheUpstream) {
    LogCapture log("warn");
    std::atomic<std::size_t> written{0};
    std::atomic<bool> stop{false};
    FakeUpstream remote{[&](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(1000, 'x') + "\"}}]}\n\n";
        while (!stop && written < (200u << 20)) {
            if (!ex.chunk(line)) break;
            written += line.size();
        }
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    RawConnection conn(s.port());
    post_stream(conn);
    // Read nothing for a while: the upstream must stall once the socket buffers and the
    // proxy's small window are full, far below what it would send.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::size_t stalled_at = written.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(written.load(), stalled_at);
    EXPECT_LT(stalled_at, 64u << 20);
    stop = true;
    conn.reset();
}

}  // namespace
