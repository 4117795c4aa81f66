// A client that leaves before the answer has begun: whatever was in flight is dropped without
// a failure line, a reachability probe or a fallback request.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"
#include "usage/report.hpp"

using namespace testing_support;
using tollmark::testing::Exchange;
using tollmark::testing::FakeHandler;
using tollmark::testing::RecordedRequest;

namespace {

std::string body(std::string_view model, std::string_view text, bool stream) {
    return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
           std::string(text) + R"("}])" + (stream ? R"(,"stream":true})" : "}");
}

struct Case {
    std::string name;
    std::string model;
    std::string text;
    bool stream;
    bool local_stalls;  // else the remote one does
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClientGone : public ::testing::TestWithParam<Case> {};

TEST_P(ClientGone, BeforeTheAnswerLeavesNoFailureBehind) {
    const auto& c = GetParam();
    LogCapture log;
    std::atomic<bool> saw_close{false};
    FakeHandler stall = [&](const RecordedRequest&, Exchange& ex) {
        saw_close = ex.wait_for_peer_close(std::chrono::seconds(10));
    };
    FakeHandler answer = answering(200, R"({"id":"x"})");
    Upstreams up(c.local_stalls ? answer : stall, c.local_stalls ? stall : answer);
    RunningServer s(up.config());
    {
        RawConnection conn(s.port());
        auto b = body(c.model, c.text, c.stream);
        conn.send_all(
            "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(b.size()) + "\r\n\r\n" + b);
        ASSERT_TRUE(wait_until([&] { return (c.local_stalls ? up.local_hits() : up.remote_hits()) == 1; }));
    }
    ASSERT_TRUE(wait_until([&] { return saw_close.load(); }, std::chrono::seconds(5)));
    // Whatever the proxy still does after the cancellation, it has logged once the request is done.
    ASSERT_TRUE(wait_until([&] { return s.requests_finished() == 1; }));
    EXPECT_FALSE(log.contains("failed")) << log.text();
    EXPECT_FALSE(log.contains("falling back")) << log.text();
    EXPECT_FALSE(log.contains("probe")) << log.text();
    if (c.local_stalls) {
        EXPECT_EQ(up.remote_hits(), 0u);
    }
    EXPECT_TRUE(http_request(s.port(), "GET", "/health", ""));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientGone,
                         ::testing::Values(Case{"remote", "gpt-x", "fix the loop", false, false},
                                           Case{"remote_stream", "gpt-x", "fix the loop", true, false},
                                           Case{"fast_local", "gpt-x", "list the files", false, true},
                                           Case{"fast_local_stream", "gpt-x", "list the files", true, true},
                                           Case{"explicit_local_stream", test_config().llm.model,
                                                "fix the loop", true, true}),
                         RowName{});

}  // namespace

// A client that closes as soon as it has read the event that ends the stream has what it asked
// for: the ledger row keeps its status and tokens and records no error. One that leaves before
// that event has gone.
TEST(ClientGone, AfterTheLastEventTheStreamIsComplete) {
    struct Row {
        const char* name;
        const char* path;
        std::string events;      // all the upstream sends before it holds the body open
        std::string read_until;  // the client closes once it has read this
        std::optional<std::string> error;
    };
    const std::string chat_usage =
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n";
    const std::string responses_completed =
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
        "{\"input_tokens\":7,\"output_tokens\":3}}}\n\n";
    for (const Row& row : {
             Row{"chat after [DONE]", "/v1/chat/completions",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n" + chat_usage +
                     "data: [DONE]\n\n",
                 "[DONE]", std::nullopt},
             Row{"responses after response.completed", "/v1/responses",
                 "event: response.created\ndata: {\"type\":\"response.created\"}\n\n" + responses_completed,
                 "response.completed\",", std::nullopt},
             Row{"chat before [DONE]", "/v1/chat/completions",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n" + chat_usage, "\"hi\"",
                 "client_gone"},
         }) {
        SCOPED_TRACE(row.name);
        tollmark::testing::FakeUpstream remote{[&](const RecordedRequest&, Exchange& ex) {
            ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
            ex.chunk(row.events);
            // The end of the body comes late, if at all: the client is gone by then.
            ex.wait_for_peer_close(std::chrono::seconds(10));
        }};
        const auto dir =
            std::filesystem::temp_directory_path() / ("tollmark-ending-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        auto config = test_config();
        config.server.upstream_url = remote.url("/v1");
        config.usage.ledger_enabled = true;
        config.usage.ledger = (dir / "usage.db").string();
        {
            RunningServer s(config);
            RawConnection conn(s.port());
            const std::string b = body("gpt-x", "fix it", true);
            ASSERT_TRUE(conn.send_all(std::string("POST ") + row.path +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " +
                                      std::to_string(b.size()) + "\r\n\r\n" + b));
            ASSERT_TRUE(conn.read_until(
                [&](const std::string& got) { return got.find(row.read_until) != std::string::npos; }));
            conn.close();
            std::optional<tollmark::usage::Report> report;
            ASSERT_TRUE(wait_until([&] {
                s.state().ledger->flush();
                auto r = tollmark::usage::read_report(*config.usage.ledger, 0, "route");
                if (!r || r->total.requests != 1) return false;
                report = *r;
                return true;
            }));
            EXPECT_EQ(report->total.errors, row.error ? 1u : 0u);
            EXPECT_EQ(report->total.prompt_tokens, 7u);
            EXPECT_EQ(report->total.completion_tokens, 3u);
        }
        std::filesystem::remove_all(dir);
    }
}
