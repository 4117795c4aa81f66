#include "http/client/request.hpp"

#include <algorithm>

#include "http/client/errors.hpp"
#include "util/ascii.hpp"

namespace tollmark::http::detail {

std::optional<HttpError> check_header(const Header& h) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), ascii::is_tchar))
        return request_error("error building request: invalid header name",
                             "a header name must be a non-empty HTTP token");
    for (char ch : h.value) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return request_error("error building request: invalid header value for \"" + h.name + "\"",
                                 "header values must not contain control characters");
    }
    return std::nullopt;
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (const std::size_t left = bytes.size() - i; left > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string request_head(const Url& url, const ProxyServer* proxy, const std::vector<Header>& headers,
                         std::size_t body_size) {
    const bool absolute = proxy && !url.https;
    bool has_host = false;
    bool has_type = false;
    bool has_auth = false;
    std::size_t size = 96 + url.target.size() + url.host.size();
    for (const auto& h : headers) {
        has_host = has_host || ascii::iequals(h.name, "host");
        has_type = has_type || ascii::iequals(h.name, "content-type");
        has_auth = has_auth || ascii::iequals(h.name, "authorization");
        size += h.name.size() + h.value.size() + 4;
    }
    std::string out;
    out.reserve(size);
    out += "POST ";
    if (absolute) out += url.origin();
    out += url.target;
    out += " HTTP/1.1\r\n";
    if (!has_host) {
        out += "Host: ";
        out += url.authority();
        out += "\r\n";
    }
    if (absolute && !proxy->authorization.empty()) {
        out += "Proxy-Authorization: ";
        out += proxy->authorization;
        out += "\r\n";
    }
    if (!has_type) out += "content-type: application/json\r\n";
    if (url.has_userinfo && !has_auth) {
        out += "Authorization: Basic ";
        out += base64(url.user + ":" + url.password);
        out += "\r\n";
    }
    for (const auto& h : headers) {
        if (ascii::iequals(h.name, "content-length") || ascii::iequals(h.name, "transfer-encoding")) continue;
        out += h.name;
        out += ':';
        if (!h.value.empty()) {
            out += ' ';
            out += h.value;
        }
        out += "\r\n";
    }
    out += "content-length: ";
    out += std::to_string(body_size);
    out += "\r\n\r\n";
    return out;
}

}  // namespace tollmark::http::detail
