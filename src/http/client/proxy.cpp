#include "http/client/proxy.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

#include "http/client/request.hpp"
#include "util/ascii.hpp"

namespace tollmark::http::detail {
namespace {

std::optional<std::string> variable(const char* lower_name, const char* upper_name) {
    for (const char* name : {lower_name, upper_name}) {
        const char* v = std::getenv(name);
        if (v && *v) return std::string(v);
    }
    return std::nullopt;
}

std::optional<std::expected<ProxyServer, std::string>> proxy_from(const std::optional<std::string>& value,
                                                                  const char* name) {
    if (!value) return std::nullopt;
    auto p = parse_proxy_url(*value);
    if (!p) return std::unexpected(std::string("the proxy in ") + name + " cannot be used: " + p.error());
    return *p;
}

}  // namespace

std::string ProxyServer::shown() const {
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::expected<ProxyServer, std::string> parse_proxy_url(std::string_view text) {
    std::string url(text);
    if (auto sep = url.find("://"); sep != std::string::npos) {
        const std::string scheme = ascii::to_lower(std::string_view(url).substr(0, sep));
        if (scheme != "http") return std::unexpected("only http:// proxies are supported");
    } else {
        url = "http://" + url;
    }
    // The URL reader checks what it can; a proxy URL has no use for a path.
    auto u = parse_request_url(url);
    if (!u) return std::unexpected("the proxy URL does not parse");
    if (u->target != "/") return std::unexpected("a proxy URL has no path");
    ProxyServer p;
    p.host = u->host;
    p.ipv6 = u->ipv6;
    p.port = u->explicit_port ? u->port : 1080;
    if (u->has_userinfo) p.authorization = "Basic " + base64(u->user + ":" + u->password);
    return p;
}

namespace {

// An IPv4 or IPv6 address as its bytes (4 or 16 of them), if the text is one.
std::optional<std::vector<unsigned char>> address_bytes(const std::string& text) {
    unsigned char raw[16];
    if (::inet_pton(AF_INET, text.c_str(), raw) == 1) return std::vector<unsigned char>(raw, raw + 4);
    if (::inet_pton(AF_INET6, text.c_str(), raw) == 1) return std::vector<unsigned char>(raw, raw + 16);
    return std::nullopt;
}

// Whether `entry` ("10.0.0.0/8", "fd00::/8", or one address) holds the address `host`.
bool address_entry_holds(const std::string& entry, const std::vector<unsigned char>& host) {
    const auto slash = entry.find('/');
    const auto net = address_bytes(entry.substr(0, slash));
    if (!net || net->size() != host.size()) return false;
    std::size_t bits = host.size() * 8;
    if (slash != std::string::npos) {
        const std::string prefix = entry.substr(slash + 1);
        if (prefix.empty() || prefix.size() > 3 ||
            prefix.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::stoul(prefix);
        if (bits > host.size() * 8) return false;
    }
    for (std::size_t i = 0; i < host.size() && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8u : static_cast<unsigned>(bits);
        const auto mask = static_cast<unsigned char>(0xFFu << (8 - take));
        if (((*net)[i] ^ host[i]) & mask) return false;
        bits -= take;
    }
    return true;
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host) {
    // An address is matched as an address, never by its last digits: "0.0.1" would otherwise
    // cover 127.0.0.1, 10.0.0.1 and 192.168.0.1 alike.
    const auto host_address = address_bytes(std::string(host));
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t end = list.find_first_of(", \t", pos);
        if (end == std::string_view::npos) end = list.size();
        std::string entry = ascii::to_lower(list.substr(pos, end - pos));
        pos = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.front() == '[') {
            // "[::1]" and "[fd00::]/8"
            const auto close = entry.find(']');
            if (close == std::string::npos) continue;
            entry = entry.substr(1, close - 1) + entry.substr(close + 1);
        }
        if (host_address) {
            if (address_entry_holds(entry, *host_address)) return true;
            continue;
        }
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.ends_with(entry) &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

ProxySettings ProxySettings::from_environment() {
    ProxySettings s;
    s.http_ = proxy_from(variable("http_proxy", "HTTP_PROXY"), "HTTP_PROXY");
    s.https_ = proxy_from(variable("https_proxy", "HTTPS_PROXY"), "HTTPS_PROXY");
    s.no_proxy_ = variable("no_proxy", "NO_PROXY").value_or("");
    return s;
}

ProxySettings ProxySettings::from_values(std::optional<std::string> http, std::optional<std::string> https,
                                         std::string no_proxy) {
    ProxySettings s;
    if (http && http->empty()) http.reset();
    if (https && https->empty()) https.reset();
    s.http_ = proxy_from(http, "HTTP_PROXY");
    s.https_ = proxy_from(https, "HTTPS_PROXY");
    s.no_proxy_ = std::move(no_proxy);
    return s;
}

const std::expected<ProxyServer, std::string>* ProxySettings::for_url(const Url& url) const {
    const auto& p = url.https ? https_ : http_;
    if (!p) return nullptr;
    if (!no_proxy_.empty() && no_proxy_matches(no_proxy_, url.host)) return nullptr;
    return &*p;
}

}  // namespace tollmark::http::detail
