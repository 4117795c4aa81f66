// Faults first seen under the soak run (bench/soak), kept here as small reproductions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"

using namespace testing_support;
using tollmark::testing::Exchange;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;

namespace {

// One exchange on a fresh connection: send, read the whole answer (content-length framing),
// then close the sending side at once and wait for the server to close its own. Returns
// whether the answer came, and sets `closed` when the server's end arrived within `limit`.
bool exchange_then_close(std::uint16_t port, const std::string& request, const std::string& want,
                         bool& closed, std::chrono::milliseconds limit) {
    closed = false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return false;
    }
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool answered = false;
    char tmp[4096];
    for (;;) {
        if (!answered) {
            auto head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos && got.size() >= head_end + 4 + want.size()) {
                answered = got.compare(head_end + 4, std::string::npos, want) == 0;
                if (!answered) break;
                ::shutdown(fd, SHUT_WR);
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            (answered ? std::min(deadline, std::chrono::steady_clock::now() + limit) : deadline) -
            std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
            closed = answered;
            break;
        }
        got.append(tmp, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answered;
}

const std::string kAnswer = R"({"id":"a","choices":[],"usage":{"prompt_tokens":2,"completion_tokens":3}})";
const std::string kBody = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";

// A client that reads its answer and closes at once races the end of the request: the
// disconnect watch can read the end of the connection in the same moment the answer is
// finished. The reactor reports that end only once, so a session that dropped it waited on
// its next read until the idle limit (minutes), holding the connection in CLOSE_WAIT. Every
// connection must be closed by the server promptly after the client closes, however the race
// falls; many clients in parallel make the race come up often.
TEST(SoakRegression, ServerClosesEveryConnectionWhoseClientClosedRightAfterItsAnswer) {
    FakeUpstream remote([](const RecordedRequest&, Exchange& ex) { ex.respond(200, kAnswer); });
    auto config = test_config();
    config.server.upstream_url = remote.url("/v1");
    RunningServer s(config);

    const std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "content-type: application/json\r\ncontent-length: " +
        std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    constexpr int kClients = 16;
    constexpr int kRounds = 250;
    std::atomic<int> answered{0}, left_open{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                bool closed = false;
                if (!exchange_then_close(s.port(), request, kAnswer, closed, std::chrono::seconds(10)))
                    continue;
                ++answered;
                if (!closed) ++left_open;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), kClients * kRounds);
    EXPECT_EQ(left_open.load(), 0) << "connections the server kept open after the client closed";
}

}  // namespace
