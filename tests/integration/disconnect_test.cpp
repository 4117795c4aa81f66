// A client that leaves before the answer has begun: whatever was in flight is dropped without
// a failure line, a reachability probe or a fallback request.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"

using namespace testing_support;
using tollmark::testing::Exchange;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;

namespace {

std::string body(std::string_view model, std::string_view text, bool stream) {
    return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" + std::string(text) +
           R"("}])" + (stream ? R"(,"stream":true})" : "}");
}

TEST(ClientGone, BeforeTheAnswerLeavesNoFailureBehind) {
    struct Case {
        const char* name;
        const char* model;  // nullptr: the local model
        const char* text;
        bool stream;
        bool local_stalls;  // else the remote one does
    };
    const Case cases[] = {
        {"remote", "gpt-x", "fix the loop", false, false},
        {"remote stream", "gpt-x", "fix the loop", true, false},
        {"fast local", "gpt-x", "list the files", false, true},
        {"fast local stream", "gpt-x", "list the files", true, true},
        {"explicit local stream", nullptr, "fix the loop", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::atomic<bool> saw_close{false};
        auto stall = [&](const RecordedRequest&, Exchange& ex) {
            saw_close = ex.wait_for_peer_close(std::chrono::seconds(10));
        };
        auto answer = [](const RecordedRequest&, Exchange& ex) { ex.respond(200, R"({"id":"x"})"); };
        FakeUpstream remote{c.local_stalls ? tollmark::testing::FakeHandler(answer) : tollmark::testing::FakeHandler(stall)};
        FakeUpstream local{c.local_stalls ? tollmark::testing::FakeHandler(stall) : tollmark::testing::FakeHandler(answer)};
        auto config = test_config();
        config.server.upstream_url = remote.url("/v1");
        config.llm.endpoint = local.url("/v1/chat/completions");
        RunningServer s(config);
        {
            RawConnection conn(s.port());
            auto b = body(c.model ? c.model : config.llm.model, c.text, c.stream);
            conn.send_all("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b);
            auto& stalled = c.local_stalls ? local : remote;
            ASSERT_TRUE(FakeUpstream::eventually([&] { return stalled.request_count() == 1; }, std::chrono::seconds(5)));
        }
        ASSERT_TRUE(FakeUpstream::eventually([&] { return saw_close.load(); }, std::chrono::seconds(5)));
        // Whatever the proxy still did after the cancellation has had time to reach the log.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(log.contains("failed")) << log.text();
        EXPECT_FALSE(log.contains("falling back")) << log.text();
        EXPECT_FALSE(log.contains("probe")) << log.text();
        if (c.local_stalls) {
            EXPECT_EQ(remote.request_count(), 0u);
        }
        EXPECT_TRUE(http_request(s.port(), "GET", "/health", ""));
    }
}

}  // namespace
