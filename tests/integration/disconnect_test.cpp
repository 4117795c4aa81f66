// A client that leaves before the answer has begun: whatever was in flight is dropped without
// a failure line, a reachability probe or a fallback request.
#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"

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
