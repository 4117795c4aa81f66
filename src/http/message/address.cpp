// Socket address parsing and the loopback tests of the access policy (no Beast here).
#include "http/message/address.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "util/ascii.hpp"

namespace tollmark::http {

namespace {

// Turns text into numeric addresses and back, and decides whether a Host or Origin value names the
// loopback interface. Parsing works from the outside in: brackets and colons are split off first,
// then small helpers check the address and the port. An origin is reduced to its host and passed
// to the host test, which applies the same IPv6 rule as SocketAddress. No name is looked up:
// besides numeric addresses, only localhost counts.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

bool parse_v4(std::string_view s, unsigned char out[4]) {
    // inet_pton needs a terminated string and a view does not promise one, so the text is copied.
    // The longest dotted IPv4 form has 15 characters, which leaves one byte for the terminator.
    if (s.empty() || s.size() > 15) return false;
    char buf[16];
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    return inet_pton(AF_INET, buf, out) == 1;
}

bool parse_v6(std::string_view s, unsigned char out[16]) {
    if (s.empty() || s.size() > 45) return false;
    char buf[48];
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    return inet_pton(AF_INET6, buf, out) == 1;
}
}  // namespace

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
    const std::string err = "invalid socket address syntax";
    SocketAddress a;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::unexpected(err);
        }
        if (!parse_v6(text.substr(1, close - 1), a.bytes)) return std::unexpected(err);
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::unexpected(err);
        a.v6 = true;
        a.port = *port;
        return a;
    }
    // IPv6 must come in brackets: a bare ::1:80 splits at its last colon into ::1 and 80, and the
    // IPv4 parser then refuses ::1.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(err);
    if (!parse_v4(text.substr(0, colon), a.bytes)) return std::unexpected(err);
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::unexpected(err);
    a.port = *port;
    return a;
}

std::string SocketAddress::host_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
    return buf;
}

std::string SocketAddress::text() const {
    if (v6) return "[" + host_text() + "]:" + std::to_string(port);
    return host_text() + ":" + std::to_string(port);
}

bool SocketAddress::is_loopback() const {
    if (!v6) return bytes[0] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(bytes, one, 16) == 0) return true;
    // ::ffff:127.x.x.x
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes, mapped, 12) == 0 && bytes[12] == 127;
}

bool is_loopback_host(std::string_view host) {
    if (ascii::iequals(host, "localhost")) return true;
    unsigned char b[16];
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (parse_v4(host, b)) return b[0] == 127;
    if (parse_v6(host, b)) {
        SocketAddress a;
        a.v6 = true;
        std::memcpy(a.bytes, b, 16);
        return a.is_loopback();
    }
    return false;
}

bool is_loopback_origin(std::string_view origin) {
    std::string_view rest;
    if (origin.starts_with("http://")) {
        rest = origin.substr(7);
    } else if (origin.starts_with("https://")) {
        rest = origin.substr(8);
    } else {
        return false;
    }
    if (rest.empty()) return false;
    std::string_view host = rest;
    // With the scheme gone, [::1]:3000 splits into the host [::1] and the rest :3000. Splitting at
    // the first colon instead would cut inside the address.
    if (rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
        rest = rest.substr(close + 1);
    } else {
        auto colon = rest.find(':');
        // Without a colon the position is npos, and substr takes everything. A path is not cut
        // off: localhost/x stays whole as the host and fails the host test.
        host = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || !parse_port(rest.substr(1))) return false;
    }
    return is_loopback_host(host);
}

}  // namespace tollmark::http
