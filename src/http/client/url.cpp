#include "http/client/url.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "http/client/client.hpp"
#include "http/client/errors.hpp"
#include "util/ascii.hpp"

namespace tollmark::http::detail {
namespace {

HttpError bad_url(std::string cause) {
    return request_error("error building request: invalid URL", std::move(cause));
}

// Characters of a registered host name (unreserved, sub-delims and percent escapes).
bool is_host_char(char c) {
    if (ascii::is_alnum(c)) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case '%': return true;
        default: return false;
    }
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = ascii::hex_value(s[i + 1]);
            const int lo = ascii::hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

void append_target(std::string& out, std::string_view part) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : part) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}

}  // namespace

std::string Url::authority() const {
    std::string a = ipv6 ? "[" + host + "]" : host;
    if (port != (https ? 443 : 80)) {
        a += ':';
        a += std::to_string(port);
    }
    return a;
}

std::string Url::origin() const { return std::string(https ? "https://" : "http://") + authority(); }

std::string Url::shown() const {
    std::string s = https ? "https://" : "http://";
    s += ipv6 ? "[" + host + "]" : host;
    if (explicit_port) {
        s += ':';
        s += std::to_string(port);
    }
    s += target;
    return s;
}

UrlSplit split_url(std::string_view text) {
    UrlSplit u;
    std::string_view rest = text;
    if (const auto sep = text.find("://"); sep != std::string_view::npos) {
        u.scheme = text.substr(0, sep);
        rest = text.substr(sep + 3);
    }
    const auto auth_end = rest.find_first_of("/?#");
    u.host_port = rest.substr(0, auth_end);
    u.tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    if (auto at = u.host_port.rfind('@'); at != std::string_view::npos) {
        u.userinfo = u.host_port.substr(0, at);
        u.has_userinfo = true;
        u.host_port.remove_prefix(at + 1);
    }
    return u;
}

std::expected<Url, HttpError> parse_request_url(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(bad_url("the URL contains a NUL byte"));
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F)
            return std::unexpected(bad_url("the URL contains a space or a control character"));
    }
    const UrlSplit parts = split_url(text);
    if (parts.scheme.empty()) return std::unexpected(bad_url("the URL has no scheme"));
    const std::string scheme = ascii::to_lower(parts.scheme);
    if (scheme != "http" && scheme != "https")
        return std::unexpected(bad_url("only http and https URLs can be requested"));

    Url u;
    u.https = scheme == "https";
    std::string_view authority = parts.host_port;
    std::string_view tail = parts.tail;

    if (parts.has_userinfo) {
        const std::string_view info = parts.userinfo;
        u.has_userinfo = true;
        auto colon = info.find(':');
        u.user = percent_decode(info.substr(0, colon));
        if (colon != std::string_view::npos) u.password = percent_decode(info.substr(colon + 1));
    }

    std::string_view host;
    std::string_view port;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(bad_url("unterminated IPv6 address"));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(bad_url("junk after the IPv6 address"));
            port = after.substr(1);
            has_port = true;
        }
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return std::unexpected(bad_url("malformed IPv6 address"));
        u.host = addr.to_string();
        u.ip = true;
        u.ipv6 = true;
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            has_port = true;
        }
        if (host.empty()) return std::unexpected(bad_url("the URL has no host"));
        if (!std::all_of(host.begin(), host.end(), is_host_char))
            return std::unexpected(bad_url("the host name holds a character a host name cannot have"));
        u.host = ascii::to_lower(host);
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address_v4(u.host, ec);
        u.ip = !ec;
        if (u.ip) u.host = addr.to_string();
    }

    u.port = u.https ? 443 : 80;
    if (has_port && !port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::unexpected(bad_url("the port number is not a number from 1 to 65535"));
        u.port = static_cast<std::uint16_t>(value);
        u.explicit_port = true;
    }

    // Path and query, without the fragment, which is never sent.
    tail = tail.substr(0, tail.find('#'));
    u.target.reserve(tail.size() + 1);
    if (tail.empty() || tail.front() != '/') u.target.push_back('/');
    append_target(u.target, tail);
    return u;
}

}  // namespace tollmark::http::detail

namespace tollmark::http {

std::string redact_userinfo(std::string_view url) {
    // A text without "://" is never sent, but it is shown all the same: what would be user
    // information in it, were it an authority, is left out too.
    const detail::UrlSplit parts = detail::split_url(url);
    if (!parts.has_userinfo) return std::string(url);
    const auto info_start = static_cast<std::size_t>(parts.userinfo.data() - url.data());
    const auto host_start = static_cast<std::size_t>(parts.host_port.data() - url.data());
    std::string out(url.substr(0, info_start));
    out += url.substr(host_start);
    return out;
}

}  // namespace tollmark::http
