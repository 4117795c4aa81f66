// Proxies from the environment, as developers behind a corporate proxy set them for every
// command-line tool: HTTPS_PROXY for https URLs (a CONNECT tunnel), HTTP_PROXY for http URLs
// (absolute-form requests), NO_PROXY for the hosts that are reached directly. The lower-case
// names win over the upper-case ones. Internal to the client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/url.hpp"

namespace tollmark::http::detail {

struct ProxyServer {
    std::string host;  // lower case; IPv6 without brackets
    bool ipv6 = false;
    std::uint16_t port = 0;
    // "Basic ..." from the proxy URL's userinfo, or empty. Sent to the proxy only, never shown.
    std::string authorization;
    std::string shown() const;  // host:port, what messages name
};

// A proxy URL as the variables hold it: "[http://][user:password@]host[:port][/]". No scheme
// means http; the port defaults to 1080. Errors never repeat the text (it may hold a password).
std::expected<ProxyServer, std::string> parse_proxy_url(std::string_view text);

// True when `host` (lower case, IPv6 without brackets) is reached without a proxy: the list is
// "*", or names the host, or a domain the host is in ("example.com" and ".example.com" both
// cover "api.example.com"). An address is matched only by an entry that is that address or a
// range holding it ("127.0.0.1", "10.0.0.0/8", "[::1]", "fd00::/8"), never by a suffix.
// Entries are separated by commas or spaces; case does not matter.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

class ProxySettings {
public:
    // The variables as they are now. An empty value counts as unset.
    static ProxySettings from_environment();
    // For tests: the values of the three variables.
    static ProxySettings from_values(std::optional<std::string> http, std::optional<std::string> https,
                                     std::string no_proxy);

    // The proxy to use for `url`: nothing for a direct connection, or the proxy, or why the
    // configured proxy cannot be used (the variable's name, never its value).
    const std::expected<ProxyServer, std::string>* for_url(const Url& url) const;

private:
    std::optional<std::expected<ProxyServer, std::string>> http_;
    std::optional<std::expected<ProxyServer, std::string>> https_;
    std::string no_proxy_;
};

}  // namespace tollmark::http::detail
