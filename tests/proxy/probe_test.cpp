// The reachability probe: one connection per address at a time, one log line per failure.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "integration/harness.hpp"
#include "proxy/probe.hpp"
#include "support/fake_upstream.hpp"

namespace tollmark {
namespace {

using testing::Exchange;
using testing::FakeUpstream;
using testing::RecordedRequest;

// Runs `ioc` until `done` holds (the probes' five-second timers are not waited for).
template <class Pred>
bool run_until(boost::asio::io_context& ioc, Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) ioc.run_for(std::chrono::milliseconds(5));
    return done();
}

// Calls from many threads before the probe can run: they all join the first one.
TEST(Probe, CallsWhileOneRunsJoinIt) {
    testing_support::LogCapture log("info");
    FakeUpstream target{[](const RecordedRequest&, Exchange&) {}};
    const std::string address = "127.0.0.1:" + std::to_string(target.port());
    const std::string line = "TCP probe " + address + " \u2192 reachable";
    boost::asio::io_context ioc;
    std::vector<std::thread> callers;
    for (int i = 0; i < 50; ++i) callers.emplace_back([&] { probe_upstream(ioc.get_executor(), address); });
    for (auto& t : callers) t.join();
    ASSERT_TRUE(run_until(ioc, [&] { return log.count(line) == 50; })) << log.count(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(target.accepted(), 1);

    // Over: the next call probes again.
    probe_upstream(ioc.get_executor(), address);
    ASSERT_TRUE(run_until(ioc, [&] { return log.count(line) == 51; }));
    EXPECT_TRUE(FakeUpstream::eventually([&] { return target.accepted() == 2; }));
}

TEST(Probe, EachWaitingCallGetsTheUnreachableLine) {
    testing_support::LogCapture log("info");
    const std::string address = "127.0.0.1:" + std::to_string(testing::unused_port());
    boost::asio::io_context ioc;
    for (int i = 0; i < 3; ++i) probe_upstream(ioc.get_executor(), address);
    const std::string line = "TCP probe " + address + " \u2192 unreachable: Connection refused";
    ASSERT_TRUE(run_until(ioc, [&] { return log.count(line) == 3; })) << log.text();
}

// A probe dropped unfinished with its io_context leaves the address free for the next one.
TEST(Probe, ADroppedProbeDoesNotBlockTheNext) {
    testing_support::LogCapture log("info");
    FakeUpstream target{[](const RecordedRequest&, Exchange&) {}};
    const std::string address = "127.0.0.1:" + std::to_string(target.port());
    {
        boost::asio::io_context gone;
        probe_upstream(gone.get_executor(), address);
    }
    boost::asio::io_context ioc;
    probe_upstream(ioc.get_executor(), address);
    EXPECT_TRUE(run_until(ioc, [&] { return log.count("TCP probe " + address + " \u2192 reachable") == 1; }));
}

}  // namespace
}  // namespace tollmark
