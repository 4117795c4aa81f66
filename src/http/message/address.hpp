// Numeric socket addresses, and the loopback tests the server's access policy makes of Host and
// Origin values. No Beast here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tollmark::http {

// A numeric socket address: dotted IPv4 or bracketed IPv6, a colon and a port.
struct SocketAddress {
    bool v6 = false;
    unsigned char bytes[16] = {};
    std::uint16_t port = 0;
    std::string text() const;       // 127.0.0.1:8080 / [::1]:8080
    std::string host_text() const;  // 127.0.0.1 / ::1
    bool is_loopback() const;
};
// The error text is the parser's message ("invalid socket address syntax").
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

bool is_loopback_origin(std::string_view origin);
bool is_loopback_host(std::string_view host_without_port);

}  // namespace tollmark::http
