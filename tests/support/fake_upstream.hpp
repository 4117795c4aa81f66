// A scripted HTTP/1.1 server on the loopback interface, for tests of anything that calls out.
//
// Each accepted connection gets its own thread that reads requests (keep-alive: several per
// connection), records them, and lets the test's handler answer through an Exchange: a whole
// response, a chunked one written piece by piece with pauses, a stall, a close or a reset
// at any point, or raw garbage. Plain POSIX sockets and threads only, so it can serve tests
// of the very client code that would otherwise be needed to drive it.
//
//   FakeUpstream up([](const RecordedRequest& req, Exchange& ex) {
//       ex.respond(200, R"({"ok":true})", {{"x-request-id", "abc"}});
//   });
//   client.send({up.url("/v1/chat/completions"), {}, "{}"});
//
// The destructor wakes every stalled handler (pause() returns false, writes fail), closes
// every socket and joins every thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tollmark::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;
    FakeHeaders headers;  // names lower-cased, in the order received
    std::string body;
    int connection = 0;  // 1 for the first accepted connection, 2 for the second...

    // The first value of the header `name` (lower case), if present.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
    std::size_t header_count(std::string_view name) const {
        return static_cast<std::size_t>(
            std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
    }
};

// A loopback port with nothing listening on it (for "connection refused").
inline std::uint16_t unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind() failed");
    }
    ::close(fd);  // bound but never listening: the port refuses connections until reused
    return ntohs(a.sin_port);
}

class FakeUpstream;

namespace fake_detail {

struct Conn {
    std::mutex mu;
    int fd = -1;  // -1 once closed; only ever closed under `mu`
    int index = 0;
    std::thread thread;
    bool peer_gone = false;  // counted once
};

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline std::string reason_for(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace fake_detail

// The handler's view of the connection while it answers one request.
class Exchange {
public:
    // Raw bytes, as they are. False once the peer has gone (or the server is stopping).
    bool write(std::string_view bytes);

    // A status line and headers (no body). With `content_length` a content-length header is
    // added; without it the caller frames the body (chunked, or close-delimited).
    bool send_head(int status, const FakeHeaders& headers = {},
                   std::optional<std::size_t> content_length = std::nullopt, std::string_view reason = {}) {
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " +
                        std::string(reason.empty() ? fake_detail::reason_for(status) : std::string(reason)) +
                        "\r\n";
        for (const auto& [n, v] : headers) h += n + ": " + v + "\r\n";
        if (content_length) h += "content-length: " + std::to_string(*content_length) + "\r\n";
        h += "\r\n";
        return write(h);
    }

    // A complete response with a content-length.
    bool respond(int status, std::string_view body, const FakeHeaders& headers = {}) {
        return send_head(status, headers, body.size()) && write(body);
    }

    // A chunked response: begin_chunked, then chunk() as often as wanted, then end_chunked.
    bool begin_chunked(int status, const FakeHeaders& headers = {}) {
        FakeHeaders h = headers;
        h.emplace_back("transfer-encoding", "chunked");
        return send_head(status, h);
    }
    bool chunk(std::string_view data) {
        if (data.empty()) return true;  // an empty chunk would end the body
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return write(std::string(size) + std::string(data) + "\r\n");
    }
    bool end_chunked() { return write("0\r\n\r\n"); }

    // Waits `d` unless the server stops first (then false). Use it to stall anywhere.
    bool pause(std::chrono::milliseconds d);

    // Waits until the peer closes or resets the connection: true if it did within `limit`.
    bool wait_for_peer_close(std::chrono::milliseconds limit);

    // Waits until every byte written so far has reached the peer's socket (acknowledged):
    // true if it did within `limit`.
    bool wait_delivered(std::chrono::milliseconds limit);

    // An orderly close (FIN) after what was written; no further request on this connection.
    void close();
    // An abortive close: the peer sees a reset (SO_LINGER 0).
    void reset();

    int connection() const { return conn_->index; }
    bool closed() const { return done_; }

private:
    friend class FakeUpstream;
    Exchange(FakeUpstream& up, fake_detail::Conn& c) : up_(&up), conn_(&c) {}
    FakeUpstream* up_;
    fake_detail::Conn* conn_;
    bool done_ = false;
};

using FakeHandler = std::function<void(const RecordedRequest&, Exchange&)>;

class FakeUpstream {
public:
    explicit FakeUpstream(FakeHandler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) throw std::runtime_error("socket() failed");
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 512) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("cannot listen on the loopback interface");
        }
        port_ = ntohs(a.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~FakeUpstream() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
        accept_thread_.join();
        ::close(listen_fd_);
        // No connection is added any more: the list is this thread's to walk.
        for (auto& c : conns_) {
            std::lock_guard lk(c.mu);
            if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);  // wakes recv/send/poll
        }
        for (auto& c : conns_) c.thread.join();
    }

    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }
    std::size_t request_count() const {
        std::lock_guard lk(mu_);
        return requests_.size();
    }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }
    // Connections on which the peer was seen closing or resetting (read EOF, reset, or a
    // failed write).
    int peer_closed() const { return peer_closed_.load(); }

    // Polls `pred` until it holds or `limit` passes; for waiting on another thread's effect.
    template <class Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    friend class Exchange;

    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // shut down
            }
            std::lock_guard lk(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto& c = conns_.emplace_back();
            c.fd = fd;
            c.index = ++accepted_;
            c.thread = std::thread([this, &c] { serve(c); });
        }
    }

    bool stopping() const {
        std::lock_guard lk(mu_);
        return stopping_;
    }

    void note_peer_gone(fake_detail::Conn& c) {
        std::lock_guard lk(c.mu);
        if (!c.peer_gone) {
            c.peer_gone = true;
            ++peer_closed_;
        }
    }

    static void close_fd(fake_detail::Conn& c, bool reset) {
        std::lock_guard lk(c.mu);
        if (c.fd < 0) return;
        if (reset) {
            linger l{1, 0};
            ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(c.fd);
        c.fd = -1;
    }

    // Reads more bytes into `buf`; false at EOF, on error, or when stopping.
    bool fill(fake_detail::Conn& c, std::string& buf) {
        char tmp[16384];
        for (;;) {
            ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
            if (n > 0) {
                buf.append(tmp, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (!stopping()) note_peer_gone(c);
            return false;
        }
    }

    // One request off the connection; nullopt when the connection ends or is not HTTP.
    std::optional<RecordedRequest> read_request(fake_detail::Conn& c, std::string& buf) {
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (buf.size() > (1u << 20) || !fill(c, buf)) return std::nullopt;
        }
        RecordedRequest r;
        r.connection = c.index;
        std::string_view head(buf.data(), end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        auto s1 = request_line.find(' ');
        auto s2 = request_line.find(' ', s1 == std::string_view::npos ? s1 : s1 + 1);
        if (s1 == std::string_view::npos || s2 == std::string_view::npos) return std::nullopt;
        r.method = std::string(request_line.substr(0, s1));
        r.target = std::string(request_line.substr(s1 + 1, s2 - s1 - 1));
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            if (e == std::string_view::npos) e = head.size();
            std::string_view line = head.substr(pos, e - pos);
            pos = e + 2;
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            r.headers.emplace_back(fake_detail::lower(line.substr(0, colon)), std::string(v));
        }
        buf.erase(0, end + 4);

        if (auto te = r.header("transfer-encoding"); te && fake_detail::lower(*te) == "chunked") {
            for (;;) {
                std::size_t le;
                while ((le = buf.find("\r\n")) == std::string::npos)
                    if (!fill(c, buf)) return std::nullopt;
                std::size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
                buf.erase(0, le + 2);
                while (buf.size() < size + 2)
                    if (!fill(c, buf)) return std::nullopt;
                r.body.append(buf, 0, size);
                buf.erase(0, size + 2);
                if (size == 0) break;  // no trailers expected from the clients under test
            }
        } else if (auto cl = r.header("content-length")) {
            std::size_t size = std::stoul(*cl);
            while (buf.size() < size)
                if (!fill(c, buf)) return std::nullopt;
            r.body = buf.substr(0, size);
            buf.erase(0, size);
        }
        return r;
    }

    void serve(fake_detail::Conn& c) {
        std::string buf;
        for (;;) {
            std::optional<RecordedRequest> r;
            try {
                r = read_request(c, buf);
            } catch (const std::exception&) {
                r.reset();  // malformed framing: drop the connection
            }
            if (!r) break;
            {
                std::lock_guard lk(mu_);
                requests_.push_back(*r);
            }
            Exchange ex(*this, c);
            try {
                handler_(*r, ex);
            } catch (...) {
                ex.close();  // a failing handler ends its connection, not the test binary
            }
            if (ex.done_) return;
        }
        close_fd(c, false);
    }

    FakeHandler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::list<fake_detail::Conn> conns_;
    std::vector<RecordedRequest> requests_;
    std::atomic<int> accepted_{0};
    std::atomic<int> peer_closed_{0};
};

inline bool Exchange::write(std::string_view bytes) {
    while (!bytes.empty()) {
        int fd;
        {
            std::lock_guard lk(conn_->mu);
            fd = conn_->fd;
        }
        if (fd < 0) return false;
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!up_->stopping()) up_->note_peer_gone(*conn_);
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

inline bool Exchange::pause(std::chrono::milliseconds d) {
    std::unique_lock lk(up_->mu_);
    return !up_->cv_.wait_for(lk, d, [this] { return up_->stopping_; });
}

inline bool Exchange::wait_for_peer_close(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int fd;
        {
            std::lock_guard lk(conn_->mu);
            fd = conn_->fd;
        }
        if (fd < 0 || up_->stopping()) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        if (rc <= 0) continue;
        char tmp[4096];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            if (up_->stopping()) return false;
            up_->note_peer_gone(*conn_);
            return true;
        }
        // Bytes from the peer (a pipelined request) are not a close; they are dropped here.
    }
}

inline bool Exchange::wait_delivered(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int unacked = -1;
        {
            std::lock_guard lk(conn_->mu);
            if (conn_->fd < 0 || ::ioctl(conn_->fd, SIOCOUTQ, &unacked) != 0) return false;
        }
        if (unacked == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline || !pause(std::chrono::milliseconds(1)))
            return false;
    }
}

inline void Exchange::close() {
    done_ = true;
    FakeUpstream::close_fd(*conn_, false);
}

inline void Exchange::reset() {
    done_ = true;
    FakeUpstream::close_fd(*conn_, true);
}

}  // namespace tollmark::testing
