// An HTTP proxy on the loopback interface, as corporate networks put in front of the
// internet: CONNECT opens a tunnel to the host and port asked for (or is refused with 407),
// and a request in absolute form is answered by the proxy itself with a fixed body.
//
//   FakeProxy proxy(FakeProxy::Mode::Tunnel);
//   ::setenv("https_proxy", ("http://user:pw@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
//
// Every request head it receives is recorded. POSIX sockets and threads only.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tollmark::testing {

class FakeProxy {
public:
    enum class Mode { Tunnel, Refuse };

    explicit FakeProxy(Mode mode) : mode_(mode) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on the loopback interface");
        port_ = ntohs(a.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~FakeProxy() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        accept_thread_.join();
        {
            std::lock_guard lk(mu_);
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
        ::close(fd_);
    }
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Request heads as received (request line and headers).
    std::vector<std::string> heads() const {
        std::lock_guard lk(mu_);
        return heads_;
    }

private:
    void accept_loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard lk(mu_);
            open_.push_back(c);
            threads_.emplace_back([this, c] {
                serve(c);
                forget(c);
            });
        }
    }

    void forget(int fd) {
        std::lock_guard lk(mu_);
        std::erase(open_, fd);
        ::close(fd);
    }

    static bool send_all(int fd, const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve(int fd) {
        std::string buf;
        char tmp[16384];
        for (;;) {
            auto end = buf.find("\r\n\r\n");
            if (end == std::string::npos) {
                ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                if (n <= 0) return;
                buf.append(tmp, static_cast<std::size_t>(n));
                continue;
            }
            const std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            {
                std::lock_guard lk(mu_);
                heads_.push_back(head);
            }
            if (head.starts_with("CONNECT ")) {
                if (mode_ == Mode::Refuse) {
                    send_all(fd,
                             "HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Basic realm=\"test\"\r\ncontent-length: 0\r\n\r\n");
                    return;
                }
                tunnel(fd, head.substr(8, head.find(' ', 8) - 8), buf);
                return;
            }
            // Absolute form: answered here. The body is read by its length and dropped.
            std::size_t length = 0;
            std::string lowered = head;
            for (char& ch : lowered)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            if (auto pos = lowered.find("\r\ncontent-length:"); pos != std::string::npos)
                length = std::stoul(lowered.substr(pos + 17));
            while (buf.size() < length) {
                ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                if (n <= 0) return;
                buf.append(tmp, static_cast<std::size_t>(n));
            }
            buf.erase(0, length);
            const std::string body = R"({"via":"proxy"})";
            if (!send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body))
                return;
        }
    }

    // Connects to host:port and relays bytes both ways until either side closes.
    void tunnel(int client, const std::string& authority, const std::string& early) {
        const auto colon = authority.rfind(':');
        std::string host = authority.substr(0, colon);
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
        const std::string port = authority.substr(colon + 1);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n");
            return;
        }
        int up = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = up >= 0 && ::connect(up, found->ai_addr, found->ai_addrlen) == 0;
        ::freeaddrinfo(found);
        if (!connected) {
            if (up >= 0) ::close(up);
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n");
            return;
        }
        {
            std::lock_guard lk(mu_);
            open_.push_back(up);
        }
        if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(up, early)) {
            pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
            char tmp[16384];
            for (bool open = true; open && !stopping_;) {
                if (::poll(fds, 2, 100) < 0) break;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    ssize_t n = ::recv(fds[i].fd, tmp, sizeof tmp, 0);
                    open = n > 0 && send_all(fds[1 - i].fd, std::string(tmp, static_cast<std::size_t>(n)));
                }
            }
        }
        forget(up);
    }

    Mode mode_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mu_;
    std::list<std::thread> threads_;
    std::vector<int> open_;
    std::vector<std::string> heads_;
};

}  // namespace tollmark::testing
