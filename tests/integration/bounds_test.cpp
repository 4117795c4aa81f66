// Hostile clients and upstreams against the proxy's bounds. Each row of the table is one
// hostile input: the answer it must get, what the proxy may hold afterwards (resident memory
// or descriptors, against the figure before it, with generous slack), and what may reach the
// log. The proxy runs in this process, so /proc/self is its /proc/<pid>.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;
using tollmark::testing::Exchange;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;

namespace {

using namespace std::chrono_literals;

// AddressSanitizer keeps freed memory in quarantine (and LeakSanitizer checks leaks itself):
// resident memory says nothing about what the proxy holds there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::vector<std::string> fd_targets() {
    std::vector<std::string> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256];
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0) out.emplace_back(target, static_cast<std::size_t>(n));
    }
    ::closedir(d);
    return out;
}

std::size_t open_fds() { return fd_targets().size(); }

// Sockets this process holds whose local port is `port`, other than the listener: the client
// connections the proxy has accepted (a connection still in the listen backlog has none).
std::size_t accepted_connections(std::uint16_t port) {
    std::map<std::string, bool> on_port;  // inode -> local port matches and not listening
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, skip, inode;
            in >> slot >> local >> remote >> state;
            for (int i = 0; i < 5; ++i) in >> skip;
            in >> inode;
            const auto colon = local.rfind(':');
            const unsigned lport = static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16));
            if (lport == port && state != "0A") on_port[inode] = true;
        }
    }
    std::size_t n = 0;
    for (const auto& t : fd_targets()) {
        if (t.rfind("socket:[", 0) != 0) continue;
        if (on_port.count(t.substr(8, t.size() - 9))) ++n;
    }
    return n;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    return FakeUpstream::eventually(pred, limit);
}

std::string chat_body(std::string_view model, bool stream = false, std::string_view text = "hello") {
    std::string b = R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
                    std::string(text) + "\"}]";
    if (stream) b += R"(,"stream":true)";
    return b + "}";
}

std::string post(std::uint16_t port, const std::string& body) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

const std::string kAnswer = R"({"id":"a","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})";

// Waits (with a limit) until the test's gate reaches `n`: a fake's way to hold its answer
// until the client side has done its part.
bool wait_gate(const std::atomic<int>& gate, int n, Exchange& ex) {
    for (int i = 0; i < 4000 && gate.load() < n; ++i) {
        if (!ex.pause(5ms)) return false;
    }
    return gate.load() >= n;
}

struct Context {
    std::uint16_t port;
    FakeUpstream& upstream;
    RunningServer& server;
    std::atomic<int>& gate;
};

// What the hostile input got back.
struct Outcome {
    std::vector<int> statuses;  // one per request made
    std::string body;           // the last answer's body
};

struct HostileInput {
    const char* name;
    std::function<void(tollmark::Config&, const FakeUpstream&)> configure;
    // How the upstream answers (a warm-up request, whose body says "warm-up", is answered
    // normally before this runs).
    std::function<void(const RecordedRequest&, Exchange&, std::atomic<int>& gate)> upstream;
    std::function<Outcome(Context&)> act;
    int status;            // every request's
    const char* body_has;  // in the last answer's body; "" for no check
    // Bounds: what may be added, from before the input to after it.
    std::optional<long> rss_slack_kib;
    std::optional<std::size_t> fd_slack;
    std::optional<std::size_t> log_growth;  // bytes
    std::vector<std::string> log_has;
    std::vector<std::string> log_lacks;
};

void PrintTo(const HostileInput& c, std::ostream* os) { *os << c.name; }

std::string warm_up_request(std::uint16_t port) { return post(port, chat_body("gpt-x", false, "warm-up")); }

// ---------------------------------------------------------------------------------------------
// The table

const std::string kLongName(1 << 20, 'm');

HostileInput huge_model_names() {
    return {
        .name = "HugeModelNames",
        .configure = [](tollmark::Config&, const FakeUpstream&) {},
        .upstream = [](const RecordedRequest&, Exchange& ex, std::atomic<int>&) { ex.respond(200, kAnswer); },
        .act =
            [](Context& c) {
                Outcome o;
                const auto processed = c.server.requests_processed();
                RawConnection conn(c.port);
                // Under a sanitizer memory is not measured, and each name costs much more.
                for (int i = 0; i < (kResidentMemoryTells ? 64 : 8); ++i) {
                    conn.send_all(post(c.port, chat_body(kLongName)));
                    auto r = conn.read_response();
                    o.statuses.push_back(r ? r->status : 0);
                    if (r) o.body = r->body;
                }
                // Refused before anything is counted.
                EXPECT_EQ(c.server.requests_processed(), processed);
                EXPECT_EQ(c.upstream.request_count(), 1u);  // the warm-up only
                EXPECT_THAT(c.server.stats_json(), Not(HasSubstr("mmmmmmmm")));
                return o;
            },
        .status = 400,
        .body_has = "model name longer than 256 bytes",
        // 64 MiB of names went through; holding any of them would show.
        .rss_slack_kib = 32 * 1024,
        .fd_slack = 2,
        .log_growth = 4096,
        .log_has = {},
        .log_lacks = {"mmmmmmmm"},
    };
}

HostileInput answer_over_limit_announced() {
    return {
        .name = "AnswerOverTheLimitAnnounced",
        .configure = [](tollmark::Config& c, const FakeUpstream&) { c.server.max_answer_bytes = 1 << 20; },
        // Announces 8 MiB and waits for the proxy to give up on it.
        .upstream =
            [](const RecordedRequest&, Exchange& ex, std::atomic<int>&) {
                ex.send_head(200, {{"content-type", "application/json"}}, std::size_t{8} << 20);
                ex.wait_for_peer_close(30s);
            },
        .act =
            [](Context& c) {
                Outcome o;
                for (int i = 0; i < 16; ++i) {
                    auto r = http_request(c.port, "POST", "/v1/chat/completions", chat_body("gpt-x"));
                    o.statuses.push_back(r ? r->status : 0);
                    if (r) o.body = r->body;
                }
                // Every upstream connection was closed by the proxy, none left open or pooled.
                EXPECT_TRUE(eventually([&] { return c.upstream.peer_closed() == 16; }))
                    << c.upstream.peer_closed();
                return o;
            },
        .status = 502,
        .body_has = "Upstream error: Failed to read upstream response: answer larger than 1 MiB",
        .rss_slack_kib = 16 * 1024,
        .fd_slack = 2,
        .log_growth = 16 * 1024,
        .log_has = {"Chat completion request: model=gpt-x"},
        .log_lacks = {},
    };
}

HostileInput answer_over_limit_chunked() {
    return {
        .name = "AnswerOverTheLimitChunked",
        .configure = [](tollmark::Config& c, const FakeUpstream&) { c.server.max_answer_bytes = 1 << 20; },
        // 64 KiB chunks, without end, until the proxy closes the connection.
        .upstream =
            [](const RecordedRequest&, Exchange& ex, std::atomic<int>&) {
                ex.begin_chunked(200, {{"content-type", "application/json"}});
                const std::string piece(64 * 1024, 'x');
                for (int i = 0; i < 1024 && ex.chunk(piece); ++i) {}
            },
        .act =
            [](Context& c) {
                Outcome o;
                for (int i = 0; i < 48; ++i) {
                    auto r = http_request(c.port, "POST", "/v1/chat/completions", chat_body("gpt-x"));
                    o.statuses.push_back(r ? r->status : 0);
                    if (r) o.body = r->body;
                }
                EXPECT_TRUE(eventually([&] { return c.upstream.peer_closed() == 48; }))
                    << c.upstream.peer_closed();
                return o;
            },
        .status = 502,
        .body_has = "Upstream error: Failed to read upstream response: answer larger than 1 MiB",
        // About 1 MiB gathered per request: holding on to them would pass 48 MiB.
        .rss_slack_kib = 24 * 1024,
        .fd_slack = 2,
        .log_growth = 32 * 1024,
        .log_has = {},
        .log_lacks = {"xxxxxxxx"},
    };
}

HostileInput answer_at_limit() {
    return {
        .name = "AnswerAtTheLimitPasses",
        .configure = [](tollmark::Config& c, const FakeUpstream&) { c.server.max_answer_bytes = 1 << 20; },
        .upstream = [](const RecordedRequest&, Exchange& ex,
                       std::atomic<int>&) { ex.respond(200, std::string(1 << 20, ' ')); },
        .act =
            [](Context& c) {
                Outcome o;
                auto r = http_request(c.port, "POST", "/v1/chat/completions", chat_body("gpt-x"));
                o.statuses.push_back(r ? r->status : 0);
                if (r) {
                    EXPECT_EQ(r->body.size(), std::size_t{1} << 20);
                    EXPECT_TRUE(r->complete);
                }
                return o;
            },
        .status = 200,
        .body_has = "",
        .rss_slack_kib = 16 * 1024,
        .fd_slack = 2,
        .log_growth = 4096,
        .log_has = {"Non-stream complete (model=gpt-x"},
        .log_lacks = {},
    };
}

HostileInput pipelining_during_streams() {
    return {
        .name = "PipelinedBytesDuringStreams",
        .configure = [](tollmark::Config&, const FakeUpstream&) {},
        // One event, then the rest once the client has sent its bytes ahead.
        .upstream =
            [](const RecordedRequest& req, Exchange& ex, std::atomic<int>& gate) {
                const int n = std::stoi(req.body.substr(req.body.find("stream-") + 7));
                ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
                ex.chunk("data: {\"n\":1}\n\n");
                if (!wait_gate(gate, n, ex)) return;
                ex.chunk(
                    "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n");
                ex.end_chunked();
            },
        .act =
            [](Context& c) {
                Outcome o;
                const std::string junk(4 << 20, 'j');
                for (int i = 1; i <= 16; ++i) {
                    RawConnection conn(c.port);
                    conn.send_all(post(c.port, chat_body("gpt-x", true, "stream-" + std::to_string(i))));
                    // The head is in: the stream is open. 4 MiB follow while it is relayed.
                    EXPECT_TRUE(
                        conn.read_until([](const std::string& b) { return b.find("\r\n\r\n") != b.npos; }));
                    EXPECT_TRUE(conn.send_all(junk));
                    c.gate = i;
                    auto r = conn.read_response();
                    o.statuses.push_back(r ? r->status : 0);
                    if (!r) continue;
                    o.body = r->body;
                    EXPECT_TRUE(r->complete);
                    // What came ahead was partly dropped: the connection ends after the answer.
                    EXPECT_TRUE(conn.read_until([](const std::string&) { return false; }, 10s) || conn.eof());
                    EXPECT_TRUE(conn.eof());
                }
                return o;
            },
        .status = 200,
        .body_has = "data: [DONE]",
        // 64 MiB were sent ahead; at most 64 KiB of each is kept.
        .rss_slack_kib = 24 * 1024,
        .fd_slack = 2,
        .log_growth = 32 * 1024,
        .log_has = {},
        .log_lacks = {"jjjjjjjj", "Request refused"},
    };
}

HostileInput connections_beyond_the_limit() {
    return {
        .name = "ConnectionsBeyondTheLimitWait",
        .configure = [](tollmark::Config& c, const FakeUpstream&) { c.server.max_connections = 3; },
        .upstream = [](const RecordedRequest&, Exchange& ex, std::atomic<int>&) { ex.respond(200, kAnswer); },
        .act =
            [](Context& c) {
                Outcome o;
                const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                // Two rounds: three idle connections fill the limit, a fourth waits unanswered (not
                // refused, not reset) and is answered once one of the three closes.
                std::vector<std::unique_ptr<RawConnection>> idle;
                for (int round = 0; round < 2; ++round) {
                    while (idle.size() < 3) idle.push_back(std::make_unique<RawConnection>(c.port));
                    EXPECT_TRUE(eventually([&] { return accepted_connections(c.port) == 3; }))
                        << accepted_connections(c.port);
                    RawConnection waiting(c.port);
                    EXPECT_TRUE(waiting.ok());
                    EXPECT_TRUE(waiting.send_all(health));
                    // Nothing comes while every place is taken, and the connection stays open.
                    EXPECT_FALSE(waiting.read_until([](const std::string& b) { return !b.empty(); }, 300ms));
                    EXPECT_FALSE(waiting.eof());
                    EXPECT_EQ(accepted_connections(c.port), 3u);
                    idle.erase(idle.begin());
                    auto r = waiting.read_response();
                    o.statuses.push_back(r ? r->status : 0);
                    if (r) o.body = r->body;
                }
                idle.clear();
                EXPECT_TRUE(eventually([&] { return accepted_connections(c.port) == 0; }));
                return o;
            },
        .status = 200,
        .body_has = "healthy",
        .rss_slack_kib = 8 * 1024,
        .fd_slack = 2,
        .log_growth = 4096,
        // Once a minute at most, however often the limit is reached.
        .log_has = {"3 connections open, the most server.max_connections allows: new connections wait until "
                    "one closes"},
        .log_lacks = {},
    };
}

// The log as written so far, read through the descriptor the capture writes to: while the
// process is out of descriptors, no file can be opened to read it.
std::string log_through(int fd) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

int log_capture_fd() {
    DIR* d = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        char target[256];
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("/tmp/tollmark-log-"))
            found = std::atoi(e->d_name);
    }
    if (d) ::closedir(d);
    return found;
}

// More connections than descriptors: the proxy cannot accept them all. Those it could not
// accept wait and are served once descriptors are there again; the failure is logged once.
HostileInput out_of_descriptors() {
    return {
        .name = "OutOfDescriptors",
        .configure = [](tollmark::Config& c, const FakeUpstream&) { c.server.max_connections = 1000; },
        .upstream = [](const RecordedRequest&, Exchange& ex, std::atomic<int>&) { ex.respond(200, kAnswer); },
        .act =
            [](Context& c) {
                Outcome o;
                const int log_fd = log_capture_fd();
                EXPECT_GE(log_fd, 0) << "the log capture's file is not open";
                // The clients' sockets first: they are this process's descriptors too.
                std::vector<int> clients(16);
                for (int& fd : clients) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                rlimit saved{};
                ::getrlimit(RLIMIT_NOFILE, &saved);
                rlimit low = saved;
                low.rlim_cur = open_fds() + 4;
                EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(c.port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                for (int fd : clients) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                // Neither refused nor reset while the proxy is out of descriptors; it retries.
                EXPECT_TRUE(eventually(
                    [&] { return log_through(log_fd).find("accept failed") != std::string::npos; }));
                pollfd p{clients.back(), POLLIN, 0};
                EXPECT_EQ(::poll(&p, 1, 500), 0);
                EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
                const std::string health =
                    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nconnection: close\r\n\r\n";
                for (int fd : clients)
                    EXPECT_EQ(::send(fd, health.data(), health.size(), MSG_NOSIGNAL),
                              static_cast<ssize_t>(health.size()));
                for (int fd : clients) {
                    std::string got;
                    char buf[4096];
                    for (;;) {
                        pollfd q{fd, POLLIN, 0};
                        if (::poll(&q, 1, 10000) <= 0) break;
                        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        got.append(buf, static_cast<std::size_t>(n));
                    }
                    ::close(fd);
                    o.statuses.push_back(got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0);
                    if (const auto head_end = got.find("\r\n\r\n"); head_end != std::string::npos) {
                        o.body = got.substr(head_end + 4);
                    }
                }
                return o;
            },
        .status = 200,
        .body_has = "healthy",
        .rss_slack_kib = 8 * 1024,
        .fd_slack = 2,
        .log_growth = 4096,
        .log_has = {"accept failed: Too many open files; new connections wait"},
        .log_lacks = {},
    };
}

// Header lines a well-formed server cannot send; written raw by the fake.
HostileInput upstream_header_injection(const char* name, std::string head_line, int status,
                                       const char* body_has, std::vector<std::string> log_has) {
    return {
        .name = name,
        .configure = [](tollmark::Config&, const FakeUpstream&) {},
        .upstream =
            [head_line](const RecordedRequest&, Exchange& ex, std::atomic<int>&) {
                ex.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + head_line +
                         "\r\nx-ratelimit-remaining-requests: 7\r\ncontent-length: " +
                         std::to_string(kAnswer.size()) + "\r\n\r\n" + kAnswer);
                ex.close();
            },
        .act =
            [](Context& c) {
                Outcome o;
                RawConnection conn(c.port);
                conn.send_all(post(c.port, chat_body("gpt-x")));
                // The raw bytes: nothing the upstream slipped in may start a line of its own.
                EXPECT_TRUE(
                    conn.read_until([](const std::string& b) { return b.find("\r\n\r\n") != b.npos; }));
                const std::string head = conn.buffer().substr(0, conn.buffer().find("\r\n\r\n"));
                EXPECT_THAT(head, Not(HasSubstr("\nSet-Cookie")));
                for (std::size_t i = 0; i < head.size(); ++i) {
                    const auto ch = static_cast<unsigned char>(head[i]);
                    const bool line_end = ch == '\r' && i + 1 < head.size() && head[i + 1] == '\n';
                    const bool after_cr = ch == '\n' && i > 0 && head[i - 1] == '\r';
                    EXPECT_TRUE(line_end || after_cr || (ch >= 0x20 && ch < 0x7F) || ch == '\t')
                        << "byte " << static_cast<int>(ch) << " at " << i;
                }
                auto r = conn.read_response();
                o.statuses.push_back(r ? r->status : 0);
                if (r) {
                    o.body = r->body;
                    EXPECT_TRUE(r->all("set-cookie").empty());
                }
                return o;
            },
        .status = status,
        .body_has = body_has,
        .rss_slack_kib = 8 * 1024,
        .fd_slack = 2,
        .log_growth = 4096,
        .log_has = std::move(log_has),
        .log_lacks = {"\r", "\nSet-Cookie"},
    };
}

HostileInput upstream_switching_protocols(bool stream) {
    return {
        .name = stream ? "Upstream101ToAStream" : "Upstream101",
        .configure = [](tollmark::Config&, const FakeUpstream&) {},
        // Then holds the connection, as a server that switched would.
        .upstream =
            [](const RecordedRequest&, Exchange& ex, std::atomic<int>&) {
                ex.write(
                    "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n\r\n");
                ex.wait_for_peer_close(30s);
            },
        .act =
            [stream](Context& c) {
                Outcome o;
                for (int i = 0; i < 4; ++i) {
                    auto r = http_request(c.port, "POST", "/v1/chat/completions", chat_body("gpt-x", stream));
                    o.statuses.push_back(r ? r->status : 0);
                    if (r) o.body = r->body;
                }
                // Each exchange's connection is closed, not kept (a stream's failure also sends a
                // connect probe, which closes its own).
                EXPECT_TRUE(eventually([&] { return c.upstream.peer_closed() >= 4; }))
                    << c.upstream.peer_closed();
                return o;
            },
        .status = 502,
        .body_has = "Upstream error: Failed to call upstream: error sending request for url",
        .rss_slack_kib = 8 * 1024,
        .fd_slack = 2,
        .log_growth = 16 * 1024,
        .log_has = {stream ? "Stream connect failed" : "Non-stream connect failed",
                    "the upstream answered 101 Switching Protocols to a request that asked for no upgrade"},
        .log_lacks = {},
    };
}

// The password holds a '/', percent-encoded as it must be: the upstream gets it as Basic
// credentials; /stats, error bodies and the log never show it, encoded or not.
HostileInput password_in_upstream_url() {
    return {
        .name = "PasswordInAnUpstreamUrl",
        .configure =
            [](tollmark::Config& c, const FakeUpstream& up) {
                c.upstreams.push_back(
                    {"secured",
                     "http://agent:Se%2Fcr3t@127.0.0.1:" + std::to_string(up.port()) + "/v1",
                     std::nullopt,
                     std::nullopt,
                     {"gpt-secured"}});
                c.upstreams.push_back({"gone",
                                       "http://agent:Se%2Fcr3t@127.0.0.1:" +
                                           std::to_string(tollmark::testing::unused_port()) + "/v1",
                                       std::nullopt,
                                       std::nullopt,
                                       {"gpt-gone"}});
            },
        .upstream = [](const RecordedRequest&, Exchange& ex, std::atomic<int>&) { ex.respond(200, kAnswer); },
        .act =
            [](Context& c) {
                Outcome o;
                auto ok = http_request(c.port, "POST", "/v1/chat/completions", chat_body("gpt-secured"));
                EXPECT_TRUE(ok && ok->status == 200);
                const auto sent = c.upstream.requests().back();
                EXPECT_EQ(sent.header("authorization"), "Basic YWdlbnQ6U2UvY3IzdA==");  // agent:Se/cr3t
                for (bool stream : {false, true}) {
                    auto r =
                        http_request(c.port, "POST", "/v1/chat/completions", chat_body("gpt-gone", stream));
                    o.statuses.push_back(r ? r->status : 0);
                    if (r) o.body += r->body;
                }
                const std::string stats = c.server.stats_json();
                EXPECT_THAT(stats,
                            HasSubstr("http://127.0.0.1:" + std::to_string(c.upstream.port()) + "/v1"));
                for (const char* secret : {"Se%2Fcr3t", "Se/cr3t", "YWdlbnQ6U2UvY3IzdA"}) {
                    EXPECT_THAT(stats, Not(HasSubstr(secret)));
                    EXPECT_THAT(o.body, Not(HasSubstr(secret)));
                }
                // Written unencoded, the password breaks the URL: the file is refused, naming the
                // upstream and not the password.
                auto refused = tollmark::Config::from_yaml(
                    "upstreams: [{name: secured, url: 'http://agent:Se/cr3t@h/v1'}]");
                EXPECT_FALSE(refused.has_value());
                if (!refused) {
                    EXPECT_THAT(refused.error().display(), HasSubstr("upstreams[secured] url"));
                    EXPECT_THAT(refused.error().display(), Not(HasSubstr("cr3t")));
                }
                return o;
            },
        .status = 502,
        .body_has = "Upstream error: Failed to call upstream",
        .rss_slack_kib = 8 * 1024,
        .fd_slack = 2,
        .log_growth = 16 * 1024,
        .log_has = {"connect=true"},
        .log_lacks = {"Se%2Fcr3t", "Se/cr3t", "YWdlbnQ6U2UvY3IzdA"},
    };
}

// The marker a request of the rounds below carries ("round-3"), which its answer repeats.
std::string round_of(const std::string& body) {
    const auto at = body.find("round-");
    if (at == std::string::npos) return "none";
    return body.substr(at, body.find_first_not_of("0123456789", at + 6) - at);
}

// Answers each kind of request with its marker: a chat completion, an embedding, a stream.
void answer_round(const RecordedRequest& req, Exchange& ex) {
    const std::string mark = round_of(req.body);
    if (req.target.ends_with("/embeddings")) {
        ex.respond(200,
                   R"({"object":"list","data":[],"model":")" + mark + R"(","usage":{"prompt_tokens":1}})",
                   {{"content-type", "application/json"}});
    } else if (req.body.find("\"stream\":true") != std::string::npos) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        ex.chunk(R"(data: {"id":")" + mark +
                 R"(","choices":[{"delta":{"content":"x"}}]})"
                 "\n\n");
        ex.chunk("data: [DONE]\n\n");
        ex.end_chunked();
    } else {
        ex.respond(
            200, R"({"id":")" + mark + R"(","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
            {{"content-type", "application/json"}});
    }
}

// Chat completions, embeddings and streams in turn, one at a time, each waiting until the
// upstream has done what it does after an answer: every one must get its own answer.
Outcome rounds_of_each_kind(Context& c) {
    Outcome o;
    for (int round = 0; round < 6; ++round) {
        const std::string mark = "round-" + std::to_string(round);
        std::string path = "/v1/chat/completions";
        std::string body = chat_body("gpt-x", round % 3 == 2, mark);
        if (round % 3 == 1) {
            path = "/v1/embeddings";
            body = R"({"model":"gpt-x","input":")" + mark + "\"}";
        }
        auto r = http_request(c.port, "POST", path, body);
        o.statuses.push_back(r ? r->status : 0);
        if (!r) continue;
        o.body = r->body;
        EXPECT_THAT(r->body, HasSubstr(mark)) << path;
        EXPECT_THAT(r->body, Not(HasSubstr("stray")));
        EXPECT_TRUE(eventually([&] { return c.gate.load() > round; }));
    }
    return o;
}

// An upstream that sends a second answer a while after each real one, on the same connection.
HostileInput stray_answer_while_idle() {
    return {
        .name = "StrayAnswerOnAnIdleConnection",
        .configure = [](tollmark::Config&, const FakeUpstream&) {},
        .upstream =
            [](const RecordedRequest& req, Exchange& ex, std::atomic<int>& gate) {
                answer_round(req, ex);
                ex.pause(300ms);
                const std::string stray = R"({"id":"stray","choices":[]})";
                ex.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                         std::to_string(stray.size()) + "\r\n\r\n" + stray);
                ex.wait_delivered(5s);
                ++gate;
            },
        .act = rounds_of_each_kind,
        .status = 200,
        .body_has = "round-5",
        .rss_slack_kib = 8 * 1024,
        .fd_slack = 2,
        .log_growth = 32 * 1024,
        .log_has = {},
        .log_lacks = {},
    };
}

// An upstream that tells an idle connection it timed out (408) and closes it, as some servers
// do before closing a keep-alive connection.
HostileInput request_timeout_then_close() {
    return {
        .name = "RequestTimeoutThenCloseWhileIdle",
        .configure = [](tollmark::Config&, const FakeUpstream&) {},
        .upstream =
            [](const RecordedRequest& req, Exchange& ex, std::atomic<int>& gate) {
                answer_round(req, ex);
                ex.pause(50ms);
                ex.write("HTTP/1.1 408 Request Timeout\r\nconnection: close\r\ncontent-length: 0\r\n\r\n");
                ex.wait_delivered(5s);
                ex.close();
                ++gate;
            },
        .act = rounds_of_each_kind,
        .status = 200,
        .body_has = "round-5",
        .rss_slack_kib = 8 * 1024,
        .fd_slack = 2,
        .log_growth = 32 * 1024,
        .log_has = {},
        .log_lacks = {},
    };
}

// Every answer names a thousand rate-limit headers of its own and sends a long value: the
// statistics keep the usual names and a few others per model, values cut.
HostileInput rate_limit_header_flood() {
    return {
        .name = "RateLimitHeaderNameFlood",
        .configure = [](tollmark::Config&, const FakeUpstream&) {},
        .upstream =
            [](const RecordedRequest& req, Exchange& ex, std::atomic<int>&) {
                tollmark::testing::FakeHeaders h{{"content-type", "application/json"},
                                                 {"x-ratelimit-remaining-requests", std::string(1000, '7')},
                                                 {"X-RateLimit-Reset-Tokens", "6ms"}};
                const std::string n = req.body.substr(req.body.find("flood-") + 6, 2);
                for (int i = 0; i < 1000; ++i)
                    h.push_back({"x-ratelimit-junk-" + n + "-" + std::to_string(i), "1"});
                ex.respond(200, kAnswer, h);
            },
        .act =
            [](Context& c) {
                Outcome o;
                for (int i = 10; i < 40; ++i) {
                    auto r = http_request(c.port, "POST", "/v1/chat/completions",
                                          chat_body("gpt-x", false, "flood-" + std::to_string(i)));
                    o.statuses.push_back(r ? r->status : 0);
                    if (r) o.body = r->body;
                }
                const std::string stats = c.server.stats_json();
                EXPECT_LT(stats.size(), 8u * 1024);
                EXPECT_THAT(
                    stats, HasSubstr(R"("x-ratelimit-remaining-requests":")" + std::string(128, '7') + "\""));
                EXPECT_THAT(stats, Not(HasSubstr(std::string(129, '7'))));
                EXPECT_THAT(stats, HasSubstr(R"("x-ratelimit-reset-tokens":"6ms")"));
                // The first answer's first eight others are the ones kept.
                EXPECT_THAT(stats, HasSubstr(R"("x-ratelimit-junk-10-7":"1")"));
                EXPECT_THAT(stats, Not(HasSubstr("x-ratelimit-junk-10-8\"")));
                EXPECT_THAT(stats, Not(HasSubstr("x-ratelimit-junk-11-")));
                return o;
            },
        .status = 200,
        .body_has = R"("prompt_tokens":1)",
        .rss_slack_kib = 8 * 1024,
        .fd_slack = 2,
        .log_growth = 16 * 1024,
        .log_has = {},
        .log_lacks = {"x-ratelimit-junk"},
    };
}

class Bounds : public ::testing::TestWithParam<HostileInput> {};

TEST_P(Bounds, HostileInputGetsItsAnswerWithinItsBound) {
    const HostileInput& row = GetParam();
    LogCapture log("info");
    std::atomic<int> gate{0};
    FakeUpstream up([&](const RecordedRequest& req, Exchange& ex) {
        if (req.body.find("warm-up") != std::string::npos) {
            ex.respond(200, kAnswer);
            return;
        }
        row.upstream(req, ex, gate);
    });
    auto config = test_config();
    config.server.upstream_url = up.url("/v1");
    row.configure(config, up);
    RunningServer s(config);
    ASSERT_NE(s.port(), 0);

    // The figures before: after a first request, so that threads, pools and buffers that the
    // proxy sets up once are in place.
    {
        RawConnection warm(s.port());
        ASSERT_TRUE(warm.send_all(warm_up_request(s.port())));
        auto r = warm.read_response();
        ASSERT_TRUE(r && r->status == 200);
    }
    ASSERT_TRUE(eventually([&] { return accepted_connections(s.port()) == 0; }));
    const std::size_t fds_before = open_fds();
    const long rss_before = rss_kib();
    const std::size_t log_before = log.text().size();

    Context ctx{s.port(), up, s, gate};
    const Outcome got = row.act(ctx);

    ASSERT_FALSE(got.statuses.empty());
    for (int status : got.statuses) EXPECT_EQ(status, row.status);
    if (*row.body_has) {
        EXPECT_THAT(got.body, HasSubstr(row.body_has));
    }

    // Every client connection is closed by now: what the proxy still holds is its own.
    EXPECT_TRUE(eventually([&] { return accepted_connections(s.port()) == 0; }));
    if (row.fd_slack) {
        EXPECT_TRUE(eventually([&] { return open_fds() <= fds_before + *row.fd_slack; }))
            << open_fds() << " descriptors open, " << fds_before << " before";
    }
    if (row.rss_slack_kib) {
        const long rss_after = rss_kib();
        RecordProperty("rss_before_kib", std::to_string(rss_before));
        RecordProperty("rss_after_kib", std::to_string(rss_after));
        if (kResidentMemoryTells) {
            EXPECT_LE(rss_after - rss_before, *row.rss_slack_kib)
                << "resident memory " << rss_before << " KiB before, " << rss_after << " KiB after";
        }
    }
    const std::string text = log.text();
    if (row.log_growth) {
        EXPECT_LE(text.size() - log_before, *row.log_growth) << text.substr(log_before, 2000);
    }
    for (const auto& line : row.log_has) EXPECT_THAT(text, HasSubstr(line));
    for (const auto& line : row.log_lacks) EXPECT_THAT(text, Not(HasSubstr(line)));
    // A warning that repeats under load is logged once a minute at most.
    EXPECT_LE(log.count("server.max_connections allows"), 1u);
    EXPECT_LE(log.count("accept failed"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    HostileInputs, Bounds,
    ::testing::Values(
        huge_model_names(), answer_over_limit_announced(), answer_over_limit_chunked(), answer_at_limit(),
        pipelining_during_streams(), connections_beyond_the_limit(), out_of_descriptors(),
        upstream_header_injection("HeaderWithBareCarriageReturn", "x-request-id: abc\rSet-Cookie: evil=1",
                                  502, "Upstream error: Failed to call upstream", {"invalid response"}),
        upstream_header_injection("HeaderWithBareLineFeed", "x-request-id: abc\nSet-Cookie: evil=1", 502,
                                  "Upstream error: Failed to call upstream", {"invalid response"}),
        upstream_header_injection("HeaderWithControlByte", "x-request-id: abc\x01Set-Cookie: evil=1", 502,
                                  "Upstream error: Failed to call upstream", {"invalid response"}),
        // An obsolete line fold is read as a space: one value, relayed on its own line.
        upstream_header_injection("HeaderFoldedOntoANewLine", "x-request-id: abc\r\n Set-Cookie: evil=1", 200,
                                  "", {"Non-stream complete (model=gpt-x"}),
        upstream_switching_protocols(false), upstream_switching_protocols(true), password_in_upstream_url(),
        stray_answer_while_idle(), request_timeout_then_close(), rate_limit_header_flood()),
    [](const ::testing::TestParamInfo<HostileInput>& row) { return std::string(row.param.name); });

// The limits belong to what start-up built, as does the ledger with its retention: a reload
// keeps them and says so.
TEST(BoundsReload, LimitsAndTheLedgerChangeOnARestartOnly) {
    LogCapture log("info");
    char path[] = "/tmp/tollmark-bounds-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto config = test_config();
    config.server.max_answer_bytes = 1000;
    config.server.max_connections = 5;
    RunningServer s(config);
    {
        std::ofstream f(path);
        f << "server:\n  bind: \"127.0.0.1:0\"\n  upstream_url: \"" << config.server.upstream_url
          << "\"\n  max_answer_bytes: 2000\n  max_connections: 6\nllm:\n  endpoint: \"" << config.llm.endpoint
          << "\"\nusage:\n  ledger: \"" << path << ".db\"\n  retention_days: 7\n";
    }
    EXPECT_TRUE(s.server().reload({path, std::nullopt}));
    ::unlink(path);
    EXPECT_EQ(s.state().config.server.max_answer_bytes, 1000u);
    EXPECT_EQ(s.state().config.server.max_connections, 5u);
    EXPECT_FALSE(s.state().config.usage.ledger_enabled);
    EXPECT_EQ(s.state().config.usage.retention_days, 90u);
    for (const char* key :
         {"server.max_answer_bytes", "server.max_connections", "usage.ledger", "usage.retention_days"}) {
        EXPECT_TRUE(log.contains(std::string(key) + " changed in")) << key;
    }
}

}  // namespace
