// Stopping and reloading a running server: the drain (Connection: close, requests in flight
// finish, the grace limit, a second stop), a reload of the configuration file, and one probe
// for many failures of one address.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "integration/harness.hpp"
#include "proxy/probe.hpp"
#include "support/fake_upstream.hpp"
#include "usage/report.hpp"

using namespace testing_support;
using tollmark::testing::Exchange;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string chat_body(std::string_view text, bool stream) {
    return R"({"model":"gpt-x","messages":[{"role":"user","content":")" + std::string(text) + R"("}])" +
           (stream ? R"(,"stream":true})" : "}");
}

bool is_stream(const RecordedRequest& r) { return r.body.find("\"stream\":true") != std::string::npos; }

// `events` events, `gap` apart, then the end.
void send_events(Exchange& ex, int events, std::chrono::milliseconds gap) {
    ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
    for (int i = 0; i < events; ++i) {
        if (!ex.chunk("data: {\"i\":" + std::to_string(i) + "}\n\n") || !ex.pause(gap)) return;
    }
    ex.chunk("data: [DONE]\n\n");
    ex.end_chunked();
}

void post(RawConnection& conn, std::string_view body) {
    conn.send_all(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

float seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - t).count();
}

// Requests in flight finish; answers on open connections say "Connection: close"; nothing new
// connects; serving ends once nothing is left.
TEST(Drain, InFlightFinishesAndOpenConnectionsAreClosed) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest& r, Exchange& ex) {
        if (is_stream(r)) return send_events(ex, 8, 100ms);
        ex.respond(200, R"({"id":"x"})", {{"content-type", "application/json"}});
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);

    RawConnection idle(s.port());
    idle.send_all("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto before = idle.read_response();
    ASSERT_TRUE(before);
    EXPECT_NE(before->header("connection"), "close");

    RawConnection streaming(s.port());
    post(streaming, chat_body("hello", true));
    ASSERT_TRUE(streaming.read_until(
        [](const std::string& b) { return b.find("data: {\"i\":0}") != std::string::npos; }));

    s.server().shutdown(SIGTERM);
    ASSERT_TRUE(
        log.wait_for("SIGTERM received: shutting down. No new connections; waiting up to 30s for 1 request "
                     "in flight (1 streaming)"));
    EXPECT_FALSE(RawConnection(s.port()).ok());  // the listener is closed

    idle.send_all("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto during = idle.read_response();
    ASSERT_TRUE(during);
    EXPECT_EQ(during->status, 200);
    EXPECT_EQ(during->header("connection"), "close");
    idle.read_until([](const std::string&) { return false; }, 2s);
    EXPECT_TRUE(idle.eof());

    auto streamed = streaming.read_response();
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(streamed->complete);
    EXPECT_NE(streamed->body.find("data: [DONE]"), std::string::npos);
    streaming.read_until([](const std::string&) { return false; }, 2s);
    EXPECT_TRUE(streaming.eof());  // and its connection ends after the answer

    auto end = s.wait_served();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->forced_by, 0);
    EXPECT_TRUE(log.wait_for("Shutdown complete after"));
    EXPECT_TRUE(log.contains("every request in flight finished"));
}

TEST(Drain, NothingInFlightEndsAtOnce) {
    LogCapture log;
    RunningServer s(test_config());
    const auto start = std::chrono::steady_clock::now();
    s.server().shutdown(SIGINT);
    auto end = s.wait_served(2s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->forced_by, 0);
    EXPECT_LT(seconds_since(start), 1.0f);
    EXPECT_TRUE(log.contains("SIGINT received: shutting down, nothing in flight"));
    EXPECT_TRUE(log.contains("Shutdown complete after 0.0s: every request in flight finished"));
}

// Past server.shutdown_grace_secs, a stream ends without its last chunk (as when the upstream
// breaks off) and a request still waiting gets no answer; both are logged, and the ledger says
// the stop ended them, not their clients.
TEST(Drain, WhatOutlastsTheGracePeriodIsEnded) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest& r, Exchange& ex) {
        if (is_stream(r)) return send_events(ex, 100, 100ms);
        if (ex.pause(10s)) ex.respond(200, R"({"id":"late"})", {{"content-type", "application/json"}});
    }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    c.server.shutdown_grace_secs = 1;
    const fs::path dir = fs::temp_directory_path() / ("tollmark-drain-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    c.usage.ledger_enabled = true;
    c.usage.ledger = (dir / "usage.db").string();
    RunningServer s(c);

    RawConnection streaming(s.port());
    post(streaming, chat_body("hello", true));
    ASSERT_TRUE(streaming.read_until(
        [](const std::string& b) { return b.find("data: {\"i\":0}") != std::string::npos; }));
    RawConnection waiting(s.port());
    post(waiting, chat_body("hello", false));
    ASSERT_TRUE(wait_until([&] { return remote.request_count() == 2; }));

    const auto start = std::chrono::steady_clock::now();
    s.server().shutdown(SIGTERM);
    auto streamed = streaming.read_response(5s);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 200);
    EXPECT_FALSE(streamed->complete);
    EXPECT_EQ(streamed->body.find("[DONE]"), std::string::npos);
    EXPECT_FALSE(waiting.read_response(5s));
    EXPECT_TRUE(waiting.eof());

    auto end = s.wait_served(5s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->forced_by, 0);
    const float took = seconds_since(start);
    EXPECT_GE(took, 0.9f);
    EXPECT_LT(took, 4.0f);
    EXPECT_TRUE(log.contains("Shutdown grace period of 1s over: ending 2 requests in flight (1 streaming)"));
    EXPECT_TRUE(log.contains("Shutdown grace period over: ended POST /v1/chat/completions after"));
    EXPECT_TRUE(log.contains(", its stream cut short"));
    EXPECT_TRUE(log.contains(" without an answer"));
    EXPECT_TRUE(log.wait_for("2 requests ended at the grace limit"));

    s.state().ledger->flush();
    auto rows = tollmark::usage::recent_json(*c.usage.ledger, 10);
    ASSERT_TRUE(rows) << rows.error();
    // Whatever the saving (null until the row is priced).
    auto has_row = [&](const std::string& status, const std::string& as_stream) {
        return std::regex_search(
            *rows, std::regex(R"("error":"shutdown","model":"gpt-x","prompt_tokens":null,"route":"remote",)"
                              R"("saved_usd":[^,]*,"status":)" +
                              status + R"(,"streamed":)" + as_stream));
    };
    EXPECT_TRUE(has_row("200", "true")) << *rows;
    // The request still waiting for its upstream too: not the client's doing, nor the upstream's.
    EXPECT_TRUE(has_row("499", "false")) << *rows;
    fs::remove_all(dir);
}

TEST(Drain, ASecondStopEndsItAtOnce) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) { send_events(ex, 100, 100ms); }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    RawConnection streaming(s.port());
    post(streaming, chat_body("hello", true));
    ASSERT_TRUE(streaming.read_until(
        [](const std::string& b) { return b.find("data: {\"i\":0}") != std::string::npos; }));

    s.server().shutdown(SIGTERM);
    ASSERT_TRUE(log.wait_for("SIGTERM received: shutting down"));
    const auto start = std::chrono::steady_clock::now();
    s.server().shutdown(SIGINT);
    auto end = s.wait_served(3s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->forced_by, SIGINT);
    EXPECT_LT(seconds_since(start), 1.0f);
    EXPECT_TRUE(log.contains(
        "SIGINT received while shutting down: stopping now, ending 1 request in flight (1 streaming)"));
    EXPECT_FALSE(log.contains("Shutdown complete"));
}

// ---------------------------------------------------------------------------------------------
// Reload

class ReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = fs::temp_directory_path() /
                ("tollmark-reload-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".yaml");
    }
    void TearDown() override { fs::remove(path_); }
    void write(const std::string& yaml) { std::ofstream(path_) << yaml; }
    tollmark::Config load() {
        auto c = tollmark::Config::load_from_file(path_.string());
        EXPECT_TRUE(c) << c.error().debug();
        return c ? *c : tollmark::Config{};
    }
    tollmark::ReloadSource source() const { return {path_.string(), "debug"}; }
    fs::path path_;
};

std::string config_text(std::string_view upstream_url, std::string_view key,
                        std::string_view extra_server = "", std::string_view model = "gpt-x",
                        std::string_view bind = "127.0.0.1:0") {
    return "server:\n  bind: \"" + std::string(bind) + "\"\n" + std::string(extra_server) +
           "llm:\n  endpoint: \"http://127.0.0.1:9/v1/chat/completions\"\n" +
           "upstreams:\n  - name: a\n    url: \"" + std::string(upstream_url) + "\"\n    api_key: \"" +
           std::string(key) + "\"\n    models: [\"" + std::string(model) + "\"]\n";
}

// New requests use the new file: keys, models, the host check. Statistics carry on.
TEST_F(ReloadTest, NewRequestsUseTheNewConfiguration) {
    LogCapture log;
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) {
        ex.respond(200, R"({"id":"x"})", {{"content-type", "application/json"}});
    }};
    write(config_text(remote.url("/v1"), "sk-FIRST"));
    RunningServer s(load());
    ASSERT_TRUE(http_request(s.port(), "POST", "/v1/chat/completions", chat_body("hello", false)));
    auto refused = http_request(s.port(), "GET", "/health", "", {{"Host", "proxy.example"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    write(config_text(remote.url("/v1"), "sk-SECOND", "  allowed_hosts: [\"proxy.example\"]\n", "gpt-y"));
    ASSERT_TRUE(s.server().reload(source()));
    EXPECT_TRUE(log.contains("Configuration reloaded from \"" + path_.string() +
                             "\": server.allowed_hosts, upstreams[0].api_key, upstreams[0].models changed"));
    EXPECT_FALSE(log.contains("sk-SECOND"));
    EXPECT_FALSE(log.contains("sk-FIRST"));

    auto r = http_request(s.port(), "POST", "/v1/chat/completions",
                          R"({"model":"gpt-y","messages":[{"role":"user","content":"hello"}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(remote.request_count(), 2u);
    EXPECT_EQ(remote.requests()[0].header("authorization"), "Bearer sk-FIRST");
    EXPECT_EQ(remote.requests()[1].header("authorization"), "Bearer sk-SECOND");
    auto models = http_request(s.port(), "GET", "/v1/models");
    ASSERT_TRUE(models);
    EXPECT_NE(models->body.find("\"gpt-y\""), std::string::npos);
    auto allowed = http_request(s.port(), "GET", "/health", "", {{"Host", "proxy.example"}});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200);
    EXPECT_EQ(s.requests_processed(), 2u);  // the counter carried on
}

// The listener, the log file and the shared client's time limit stay as they run, each with a
// warning; everything else in the same file is applied.
TEST_F(ReloadTest, SettingsThatNeedARestartAreKept) {
    LogCapture log;
    write(config_text("http://127.0.0.1:9/v1", "k"));
    RunningServer s(load());
    write(config_text("http://127.0.0.1:9/v2", "k", "  upstream_timeout_secs: 7\n  shutdown_grace_secs: 3\n",
                      "gpt-x", "127.0.0.1:1") +
          "logging:\n  file: \"elsewhere.log\"\n");
    ASSERT_TRUE(s.server().reload(source()));
    for (std::string_view key : {"server.bind", "server.upstream_timeout_secs", "logging.file"}) {
        EXPECT_TRUE(log.contains(std::string(key) + " changed in \"" + path_.string() +
                                 "\" but takes effect only after a restart; the running value stays"))
            << key;
    }
    EXPECT_TRUE(log.contains("Configuration reloaded from \"" + path_.string() +
                             "\": server.shutdown_grace_secs, upstreams[0].url changed"));
    const auto now = s.server().shared_state();
    EXPECT_EQ(now->config.server.bind, "127.0.0.1:0");
    EXPECT_EQ(now->config.server.upstream_timeout_secs, 120u);
    EXPECT_FALSE(now->config.logging.file.has_value());
    EXPECT_EQ(now->config.server.shutdown_grace_secs, 3u);
    EXPECT_FALSE(fs::exists("elsewhere.log"));
    auto health = http_request(s.port(), "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// A file that does not load leaves everything as it runs, with the reason start-up would give.
TEST_F(ReloadTest, AFileThatDoesNotLoadChangesNothing) {
    LogCapture log;
    write(config_text("http://127.0.0.1:9/v1", "k"));
    RunningServer s(load());
    const auto before = s.server().shared_state();
    struct Case {
        std::optional<std::string> yaml;  // nullopt: no file at all
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"server: [\n", "Error: Parse(\"end of sequence flow not found at line 2 column 1\")"},
        {"server:\n  bind: \"\"\n", "Error: Validation(\"server.bind must not be empty\")"},
        {"server:\n  bind: \"localhost:1\"\n",
         "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))"},
        {std::nullopt, "Error: FileRead("},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.yaml.value_or("(no file)"));
        if (c.yaml) {
            write(*c.yaml);
        } else {
            fs::remove(path_);
        }
        EXPECT_FALSE(s.server().reload(source()));
        EXPECT_EQ(log.count("ERROR ThreadId"), i + 1);
        EXPECT_TRUE(log.contains("Configuration not reloaded from \"" + path_.string() +
                                 "\"; the running configuration stays. " + c.reason))
            << log.text();
        EXPECT_EQ(s.server().shared_state(), before);
    }
}

// ---------------------------------------------------------------------------------------------
// Probe

// Fifty streams fail against one address at once: one probe connection reaches it, and each
// failure still logs its probe line.
TEST(Probe, ConcurrentFailuresOfOneAddressShareOneProbe) {
    LogCapture log("info");
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) { ex.reset(); }};
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    RunningServer s(c);
    constexpr int kFailures = 50;
    tollmark::hold_probes_for_testing(true);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < kFailures; ++i) {
        clients.emplace_back([&] {
            auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("hello", true));
            if (r && r->status == 502) ++answered;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), kFailures);
    EXPECT_EQ(log.count("Stream connect failed"), static_cast<std::size_t>(kFailures));
    tollmark::hold_probes_for_testing(false);

    const std::string line = "TCP probe 127.0.0.1:" + std::to_string(remote.port()) + " \u2192 reachable";
    EXPECT_TRUE(wait_until([&] { return log.count(line) == kFailures; }, 5s)) << log.count(line);
    // A connection of our own, made after every probe line was logged: the fake accepts in
    // the order connections arrive, so every probe connection is accepted before this one.
    RawConnection marker(remote.port());
    ASSERT_TRUE(marker.send_all("GET /marker HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    int marker_connection = 0;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& r : remote.requests())
            if (r.target == "/marker") marker_connection = r.connection;
        return marker_connection != 0;
    }));
    std::set<int> request_connections;
    for (const auto& r : remote.requests())
        if (r.connection < marker_connection) request_connections.insert(r.connection);
    EXPECT_EQ(marker_connection - 1 - static_cast<int>(request_connections.size()), 1) << "probe connections";

    // Once it is over, the next failure probes anew.
    auto again = http_request(s.port(), "POST", "/v1/chat/completions", chat_body("hello", true));
    ASSERT_TRUE(again);
    EXPECT_TRUE(wait_until([&] { return log.count(line) == kFailures + 1; }, 5s));
}

}  // namespace
