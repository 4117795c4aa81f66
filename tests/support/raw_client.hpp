// A blocking HTTP/1.1 client for tests: sends raw bytes, reads one response (content-length,
// chunked or until close) and tells whether a chunked body ended properly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    bool complete = false;            // the body ended as its framing says
    std::vector<std::string> chunks;  // chunked bodies: each chunk's data as it was framed

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers)
            if (n == name) out.push_back(v);
        return out;
    }
};

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, const char* host = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        int one = 1;
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool ok() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends the sending side (a FIN); the answer can still be read.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset instead of a FIN.
    void reset() {
        if (fd_ < 0) return;
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until `pred(buffer)` holds, the peer closes, or the time runs out.
    template <class Pred>
    bool read_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred(buf_)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char tmp[65536];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) {
                eof_ = true;
                return pred(buf_);
            }
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
        return true;
    }

    bool eof() const { return eof_; }
    std::string& buffer() { return buf_; }

    // Reads one whole response.
    std::optional<RawResponse> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; },
                        timeout)) {
            return std::nullopt;
        }
        RawResponse r;
        auto end = buf_.find("\r\n\r\n");
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        auto line_end = head.find("\r\n");
        std::string status_line = head.substr(0, line_end);
        if (status_line.size() < 12) return std::nullopt;
        r.status = std::stoi(status_line.substr(9, 3));
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(name, value);
            pos = e + 2;
        }
        if (auto te = r.header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
            for (;;) {
                if (!read_until([](const std::string& b) { return b.find("\r\n") != std::string::npos; },
                                timeout)) {
                    r.body.clear();
                    for (auto& c : r.chunks) r.body += c;
                    return r;  // cut
                }
                auto le = buf_.find("\r\n");
                std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
                if (!read_until([&](const std::string& b) { return b.size() >= le + 2 + size + 2; },
                                timeout)) {
                    for (auto& c : r.chunks) r.body += c;
                    return r;
                }
                std::string data = buf_.substr(le + 2, size);
                buf_.erase(0, le + 2 + size + 2);
                if (size == 0) {
                    r.complete = true;
                    break;
                }
                r.chunks.push_back(std::move(data));
            }
            for (auto& c : r.chunks) r.body += c;
            return r;
        }
        if (auto cl = r.header("content-length")) {
            std::size_t n = std::stoul(*cl);
            r.complete = read_until([&](const std::string& b) { return b.size() >= n; }, timeout);
            r.body = buf_.substr(0, std::min(n, buf_.size()));
            buf_.erase(0, r.body.size());
            return r;
        }
        read_until([](const std::string&) { return false; }, timeout);
        r.body = std::move(buf_);
        buf_.clear();
        r.complete = eof_;
        return r;
    }

private:
    int fd_ = -1;
    bool eof_ = false;
    std::string buf_;
};

// One request on a new connection.
inline std::optional<RawResponse> http_request(std::uint16_t port, std::string_view method,
                                               std::string_view path, std::string_view body = {},
                                               std::vector<std::pair<std::string, std::string>> headers = {},
                                               bool json = true) {
    RawConnection c(port);
    if (!c.ok()) return std::nullopt;
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [n, v] : headers) {
        if (n == "host" || n == "Host") has_host = true;
        req += n + ": " + v + "\r\n";
    }
    if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (json && !body.empty()) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    req += body;
    if (!c.send_all(req)) return std::nullopt;
    return c.read_response();
}

}  // namespace testing_support
