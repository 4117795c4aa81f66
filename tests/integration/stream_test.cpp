// The streaming path end to end: byte-exact relay, usage from the stream, breaks, the two
// fallbacks, error relays and client disconnects.
#include <gtest/gtest.h>

#include <atomic>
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
using RateLimits = std::map<std::string, std::string>;

namespace {

const std::string kLocalModel = test_config().llm.model;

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
    const std::string usage_event =
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n";
    s.erase(s.find(usage_event), usage_event.size());
    return s;
}

// The events of kChunks, one write each, a little apart.
void send_sse(Exchange& ex, int status = 200, FakeHeaders extra = {}) {
    auto headers = extra;
    headers.emplace_back("content-type", "text/event-stream");
    ex.begin_chunked(status, headers);
    for (const auto& c : kChunks) {
        ex.chunk(c);
        ex.pause(std::chrono::milliseconds(20));
    }
    ex.end_chunked();
}

FakeHandler streams(FakeHeaders extra = {}) {
    return [=](const RecordedRequest&, Exchange& ex) { send_sse(ex, 200, extra); };
}

// Holds an upstream's handler until `flag` is set; false if the fake stops first.
bool hold_until(Exchange& ex, const std::atomic<bool>& flag) {
    for (int i = 0; i < 2000 && !flag; ++i)
        if (!ex.pause(std::chrono::milliseconds(5))) return false;
    return flag;
}

TEST(Stream, RelaysBytesExactlyAndCountsUsage) {
    LogCapture log;
    FakeUpstream remote{streams({{"x-ratelimit-remaining-tokens", "500"},
                                 {"x-request-id", "abc"},
                                 {"x-ratelimit-bad", "caf\xc3\xa9"}})};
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
    expect_headers(*r, {{"content-type", "text/event-stream"},
                        {"cache-control", "no-cache"},
                        {"x-accel-buffering", "no"},
                        {"x-ratelimit-remaining-tokens", "500"},
                        {"x-ratelimit-bad", std::nullopt},
                        {"x-tollmark-request-id", std::nullopt}});
    // usage added to the body sent upstream, the client's auth passed through
    ASSERT_EQ(remote.request_count(), 1u);
    EXPECT_EQ(
        remote.requests()[0].body,
        R"({"model":"gpt-x","messages":[{"role":"user","content":"fix it"}],"stream":true,"stream_options":{"include_usage":true}})");
    EXPECT_EQ(remote.requests()[0].header("authorization"), "Bearer k1");
    ASSERT_TRUE(log.wait_for("Stream complete (model=gpt-x elapsed="));
    EXPECT_TRUE(log.contains("bytes=" + std::to_string(relayed().size()) + ")"));
    const auto stats = s.stats();
    EXPECT_EQ(stats.counts({"per_model", "gpt-x"}), (Counts{{"input_tokens", 10},
                                                            {"output_tokens", 5},
                                                            {"requests", 0},
                                                            {"stream_requests", 1},
                                                            {"total_tokens", 15}}));
    EXPECT_EQ(stats.strings({"per_model", "gpt-x", "rate_limits"}),
              (RateLimits{{"x-ratelimit-remaining-tokens", "500"}}));
    EXPECT_EQ(stats.keys({"per_profile"}), std::vector<std::string>{"me"});
    EXPECT_EQ(stats.counts({"per_profile", "me"}), (Counts{{"input_tokens", 10},
                                                           {"output_tokens", 5},
                                                           {"requests", 0},
                                                           {"stream_requests", 1},
                                                           {"total_tokens", 15}}));
    EXPECT_TRUE(stats.has_counts({"remote"}, {{"stream_input_tokens", 10},
                                              {"stream_mid_errors", 0},
                                              {"stream_output_tokens", 5},
                                              {"stream_requests", 1}}));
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
        FakeUpstream remote{streams()};
        auto cfg = test_config();
        cfg.server.upstream_url = remote.url("/v1");
        RunningServer s(cfg);
        auto r =
            http_request(s.port(), "POST", "/v1/chat/completions", stream_body("gpt-x", "fix it", c.options));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->complete);
        EXPECT_EQ(r->body, c.client_gets_usage ? joined() : relayed());
        ASSERT_EQ(remote.request_count(), 1u);
        EXPECT_NE(remote.requests()[0].body.find(c.forwarded), std::string::npos)
            << remote.requests()[0].body;
        EXPECT_TRUE(s.stats().has_counts(
            {"remote"},
            {{"stream_input_tokens", 10}, {"stream_mid_errors", 0}, {"stream_output_tokens", 5}}));
    }
}

// A client's own include_usage:false is kept, and the bypass header does not make a stream a
// bypass request.
TEST(Stream, ClientStreamOptionsAndBypassHeaderAreKept) {
    LogCapture log;
    FakeUpstream remote{streams()};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    auto r = http_request(s.port(), "POST", "/v1/chat/completions",
                          stream_body("gpt-x", "fix it", R"(,"stream_options":{"include_usage":false})"),
                          {{"x-tollmark-bypass", "true"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(remote.request_count(), 1u);
    EXPECT_NE(remote.requests()[0].body.find(R"("stream_options":{"include_usage":false})"),
              std::string::npos);
    EXPECT_EQ(s.stats().num({"remote", "bypass_requests"}), 0u);
}

TEST(Stream, MidStreamBreakEndsTheResponseAbnormally) {
    LogCapture log;
    std::atomic<bool> first_event_read{false};
    FakeUpstream remote{[&](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        ex.chunk(kChunks[0]);
        if (hold_until(ex, first_event_read)) ex.reset();
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    RawConnection conn(s.port());
    post_stream(conn);
    ASSERT_TRUE(conn.read_until([](const std::string& b) { return b.find("Hel") != std::string::npos; }));
    first_event_read = true;
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->complete);  // no final chunk
    EXPECT_EQ(r->body, kChunks[0]);
    ASSERT_TRUE(log.wait_for("Stream mid-response disconnect (model=gpt-x elapsed="));
    EXPECT_TRUE(
        log.contains("bytes=" + std::to_string(kChunks[0].size()) + " connect=false timeout=false): "));
    EXPECT_EQ(s.stats().num({"remote", "stream_mid_errors"}), 1u);
}

// A stream may outlast upstream_timeout_secs as long as it keeps sending; one that falls silent
// for stream_idle_timeout_secs is cut. Chat streams and relayed event streams alike.
TEST(Stream, IdleLimitNotTotalBoundsAStream) {
    struct Case {
        const char* name;
        const char* path;
        std::chrono::milliseconds gap;
        bool completes;
    };
    for (Case c : {Case{"chat steady", "/v1/chat/completions", std::chrono::milliseconds(300), true},
                   Case{"chat silent", "/v1/chat/completions", std::chrono::milliseconds(1600), false},
                   Case{"relayed steady", "/v1/responses", std::chrono::milliseconds(300), true},
                   Case{"relayed silent", "/v1/responses", std::chrono::milliseconds(1600), false}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeUpstream remote{[&](const RecordedRequest&, Exchange& ex) {
            ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
            for (int i = 0; i < 6; ++i) {
                if (i > 0 && !ex.pause(c.gap)) return;
                ex.chunk("data: {\"n\":" + std::to_string(i) + "}\n\n");
            }
            ex.chunk("data: [DONE]\n\n");
            ex.end_chunked();
        }};
        auto config = test_config();
        config.server.upstream_url = remote.url("/v1");
        config.server.upstream_timeout_secs = 1;
        config.server.stream_idle_timeout_secs = 1;
        RunningServer s(config);
        auto r = http_request(s.port(), "POST", c.path, stream_body("gpt-x", "fix it"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->complete, c.completes);
        if (c.completes) {
            EXPECT_NE(r->body.find("data: {\"n\":5}"), std::string::npos) << r->body;
        } else {
            EXPECT_EQ(r->body, "data: {\"n\":0}\n\n");
            EXPECT_TRUE(log.wait_for("timeout=true"));
        }
    }
}

// Where a stream goes when a server is down or answers with an error, and what the client,
// the log and /stats get. In log lines, {remote} stands for the remote's address.
struct RouteCase {
    std::string name;
    FakeHandler remote;  // null: nothing listens there
    FakeHandler local;   // likewise
    std::string body;
    std::optional<std::string> client_auth;
    int status;
    std::optional<std::string> answer;  // the exact answer
    std::string answer_has;             // or a part of it
    HeaderChecks headers;
    std::size_t remote_hits;
    std::size_t local_hits;
    std::optional<std::string> forwarded;  // the body the remote got
    std::optional<std::string> sent_auth;  // the authorization the remote got
    std::vector<std::string> log;
    std::vector<StatsCheck> stats;
    std::optional<RateLimits> rate_limits;  // those of gpt-x
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class StreamRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(StreamRoute, Answers) {
    const auto& c = GetParam();
    LogCapture log;
    Upstreams up(c.remote, c.local);
    RunningServer s(up.config());
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.client_auth) headers.emplace_back("Authorization", *c.client_auth);
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", c.body, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE(r->complete);
    if (c.answer) {
        EXPECT_EQ(r->body, *c.answer);
    }
    EXPECT_NE(r->body.find(c.answer_has), std::string::npos) << r->body;
    expect_headers(*r, c.headers);
    ASSERT_EQ(up.remote_hits(), c.remote_hits);
    EXPECT_EQ(up.local_hits(), c.local_hits);
    for (const auto& sent : up.remote_requests()) {
        if (c.forwarded) {
            EXPECT_EQ(sent.body, *c.forwarded);
        }
        if (c.sent_auth) {
            EXPECT_EQ(sent.header("authorization"), c.sent_auth);
        }
    }
    // Some lines (the end of a relay, a probe) may follow the answer.
    for (auto line : c.log) {
        if (auto at = line.find("{remote}"); at != std::string::npos)
            line.replace(at, 8, "127.0.0.1:" + std::to_string(up.remote_port()));
        EXPECT_TRUE(log.wait_for(line)) << line << "\n" << log.text();
    }
    const auto stats = s.stats();
    expect_stats(stats, c.stats);
    if (c.rate_limits) {
        EXPECT_EQ(stats.strings({"per_model", "gpt-x", "rate_limits"}), *c.rate_limits);
    }
}

const std::string kOverflow = R"({"error":"prompt exceeds the context size"})";

std::string long_history_body() {
    return R"({"model":"gpt-x","messages":[{"role":"user","content":")" + std::string(13000, 'a') +
           R"("},{"role":"user","content":"list the files"}],"stream":true})";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRoute,
    ::testing::Values(
        RouteCase{.name = "explicit_local_down_never_falls_back",
                  .remote = streams(),
                  .body = stream_body(kLocalModel, "list the files"),
                  .status = 502,
                  .answer_has = "Upstream error: Local LLM unavailable: ",
                  .log = {"Local LLM stream failed (model=qwen2-vl-7b-instruct-q4_k_m elapsed=",
                          "\u2014 explicit local request, not falling back"}},
        // The probe names the URL's own port; the stream was counted before it was sent.
        RouteCase{.name = "remote_down",
                  .body = stream_body("gpt-x", "fix it"),
                  .status = 502,
                  .answer_has = "Upstream error: Failed to call upstream: ",
                  .log = {"Stream connect failed (model=gpt-x elapsed=",
                          "body_bytes=~6 connect=true timeout=false body=false decode=false): ", " | debug: ",
                          "TCP probe {remote} \u2192 unreachable: "},
                  .stats = {{{"remote"}, {{"stream_requests", 1}}}}},
        // The requested model and every client message go to the remote, with stream_options
        // added. Counted once as a local stream; tokens and rate limits go to the requested model.
        RouteCase{
            .name = "fast_local_down_falls_back_to_remote",
            .remote = streams({{"x-ratelimit-limit", "9"}}),
            .body = long_history_body(),
            .client_auth = "Bearer mine",
            .status = 200,
            .answer = relayed(),
            .remote_hits = 1,
            .forwarded =
                R"({"model":"gpt-x","messages":[{"role":"user","content":")" + std::string(13000, 'a') +
                R"("},{"role":"user","content":"list the files"}],"stream":true,"stream_options":{"include_usage":true}})",
            .sent_auth = "Bearer mine",
            .log = {"Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 1/2",
                    "\u2014 falling back to remote", "Stream complete"},
            .stats = {{{"llm"},
                       {{"input_tokens", 0},
                        {"output_tokens", 0},
                        {"requests", 0},
                        {"stream_input_tokens", 0},
                        {"stream_output_tokens", 0},
                        {"stream_requests", 1}}},
                      {{"per_model", "gpt-x"},
                       {{"input_tokens", 10}, {"output_tokens", 5}, {"requests", 0}, {"stream_requests", 0}}},
                      {{"remote"},
                       {{"stream_input_tokens", 10},
                        {"stream_mid_errors", 0},
                        {"stream_output_tokens", 5},
                        {"stream_requests", 0}}}},
            .rate_limits = RateLimits{{"x-ratelimit-limit", "9"}}},
        // After the overflow, the remote gets the requested model and the client's messages.
        RouteCase{
            .name = "local_context_overflow_falls_back_to_remote",
            .remote = streams(),
            .local = answering(400, kOverflow),
            .body = stream_body("gpt-x", "list the files"),
            .status = 200,
            .answer = relayed(),
            .headers = {{"content-type", "text/event-stream"}},
            .remote_hits = 1,
            .local_hits = 1,
            .forwarded =
                R"({"model":"gpt-x","messages":[{"role":"user","content":"list the files"}],"stream":true,"stream_options":{"include_usage":true}})",
            .log = {"Local LLM 400 (model=gpt-x): {\"error\":\"prompt exceeds the context size\"}",
                    "Context overflow \u2014 falling back to remote for model=gpt-x",
                    "Fallback request: url=http://{remote}/v1/chat/completions model=gpt-x auth_source=none",
                    "Fallback to remote succeeded: status=200 OK"}},
        // "Context" with a capital C only: relayed as a JSON 400.
        RouteCase{.name = "local_400_naming_Context_is_relayed",
                  .remote = streams(),
                  .local = answering(400, R"({"error":"Context window"})"),
                  .body = stream_body("gpt-x", "list the files"),
                  .status = 400,
                  .answer = R"({"error":"Context window"})",
                  .headers = {{"content-type", "application/json"}},
                  .local_hits = 1},
        // The bytes reach the client unchanged; the log line has them as valid text.
        RouteCase{.name = "local_400_not_utf8_is_relayed_unchanged",
                  .remote = streams(),
                  .local = answering(400, "{\"error\":\"bad \xff request\"}"),
                  .body = stream_body("gpt-x", "list the files"),
                  .status = 400,
                  .answer = "{\"error\":\"bad \xff request\"}",
                  .local_hits = 1,
                  .log = {"Local LLM 400 (model=gpt-x): {\"error\":\"bad \xef\xbf\xbd request\"}"}},
        RouteCase{
            .name = "explicit_local_overflow_never_falls_back",
            .remote = streams(),
            .local = answering(400, kOverflow),
            .body = stream_body(kLocalModel, "hello"),
            .status = 400,
            .answer = kOverflow,
            .local_hits = 1,
            .log =
                {"Context overflow on explicit local request (model=qwen2-vl-7b-instruct-q4_k_m) \u2014 not "
                 "falling back"}},
        // The remote fallback answered with an error: relayed as JSON with its status.
        RouteCase{
            .name = "fallback_answered_with_an_error",
            .remote = answering(503, R"({"error":"busy"})"),
            .local = answering(400, kOverflow),
            .body = stream_body("gpt-x", "list the files"),
            .status = 503,
            .answer = R"({"error":"busy"})",
            .headers = {{"content-type", "application/json"}},
            .remote_hits = 1,
            .local_hits = 1,
            .log = {"Fallback to remote failed: status=503 Service Unavailable body={\"error\":\"busy\"}"}},
        RouteCase{
            .name = "remote_error_status_is_relayed_as_a_stream",
            .remote = answering(429, R"({"error":{"message":"rate limited"}})",
                                {{"X-RateLimit-Remaining-Requests", "0"}}),
            .body = stream_body("gpt-x", "fix it"),
            .status = 429,
            .answer = R"({"error":{"message":"rate limited"}})",
            .headers = {{"content-type", "text/event-stream"}, {"x-ratelimit-remaining-requests", "0"}},
            .remote_hits = 1,
            .log = {"Stream upstream returned non-2xx: 429 Too Many Requests (model=gpt-x local=false)"},
            .stats = {{{"remote"}, {{"stream_input_tokens", 0}}}},
            .rate_limits = RateLimits{{"x-ratelimit-remaining-requests", "0"}}}),
    RowName{});

TEST(Stream, Http10ClientGetsTheBytesUntilClose) {
    LogCapture log;
    FakeUpstream remote{streams()};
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
    std::atomic<bool> head_read{false}, first_read{false};
    FakeUpstream remote{[&](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        if (!hold_until(ex, head_read)) return;
        ex.chunk(kChunks[0]);
        if (!hold_until(ex, first_read)) return;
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
    ASSERT_TRUE(
        conn.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
    head_read = true;
    ASSERT_TRUE(conn.read_until([](const std::string& b) { return b.find("Hel") != std::string::npos; }));
    first_read = true;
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
    EXPECT_TRUE(wait_until([&] { return saw_close.load(); }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // Whatever the relay logs, it has logged once its request is done.
    ASSERT_TRUE(wait_until([&] { return s.requests_finished() == 1; }));
    EXPECT_FALSE(log.contains("Stream mid-response disconnect"));
    EXPECT_FALSE(log.contains("Stream complete"));
    EXPECT_EQ(s.stats().num({"remote", "stream_mid_errors"}), 0u);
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
    EXPECT_TRUE(wait_until([&] { return saw_close.load(); }, std::chrono::seconds(5)));
}

// A client that reads nothing holds the upstream back once the socket buffers and the proxy's
// small window are full, far below what the upstream would send.
TEST(Stream, SlowReaderSlowsTheUpstream) {
    LogCapture log("warn");
    using Clock = std::chrono::steady_clock;
    std::atomic<std::size_t> written{0};
    std::atomic<Clock::rep> writing_since{0};  // 0 between writes
    FakeUpstream remote{[&](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        std::string line =
            "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(1000, 'x') + "\"}}]}\n\n";
        while (written < (200u << 20)) {
            writing_since = Clock::now().time_since_epoch().count();
            const bool ok = ex.chunk(line);
            writing_since = 0;
            if (!ok) break;
            written += line.size();
        }
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    RawConnection conn(s.port());
    post_stream(conn);
    // Held back: one write of the upstream has waited a while for room (it stays blocked for
    // as long as the client reads nothing).
    ASSERT_TRUE(wait_until([&] {
        const auto since = writing_since.load();
        return since != 0 &&
               Clock::now() - Clock::time_point(Clock::duration(since)) > std::chrono::milliseconds(300);
    })) << written.load()
        << " bytes written, never held back";
    EXPECT_LT(written.load(), 64u << 20);
    conn.reset();
}

}  // namespace
