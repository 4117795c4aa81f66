// The URL form the outgoing client works with: an absolute http or https URL taken apart, and
// where the client cuts a URL's text (also what redact_userinfo shows). Internal to the client.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace tollmark::http::detail {

// An absolute http or https URL, taken apart.
struct Url {
    bool https = false;
    std::string host;  // lower case; an IPv6 address without its brackets
    bool ip = false;   // the host is an IPv4 or IPv6 literal
    bool ipv6 = false;
    std::uint16_t port = 0;  // as given, or the scheme's default
    bool explicit_port = false;
    std::string target;  // path and query as sent on the request line, at least "/"
    std::string user;    // userinfo, percent-decoded (sent as Basic credentials)
    std::string password;
    bool has_userinfo = false;

    // host[:port] as for a Host header: brackets around IPv6, the port unless it is the default.
    std::string authority() const;
    // scheme://authority: what an absolute-form request target starts with.
    std::string origin() const;
    // The URL as shown in messages: no userinfo, no fragment.
    std::string shown() const;
};

// A URL cut where the client cuts it: the scheme before the first "://", the authority up to
// the first '/', '?' or '#' after it, and in the authority the user information up to its
// last '@'. Views into the text; nothing is checked or decoded.
struct UrlSplit {
    std::string_view scheme;    // empty when the text has no "://"
    std::string_view userinfo;  // without its '@'
    bool has_userinfo = false;
    std::string_view host_port;  // the authority after the user information
    std::string_view tail;       // path, query and fragment, as written
};
UrlSplit split_url(std::string_view text);

// Parses an absolute http or https URL. Anything else fails with request = true; the error
// never repeats the URL, which may carry credentials in its userinfo. Bytes above 0x7F in
// the path and query are sent percent-encoded; spaces and control bytes are refused.
std::expected<Url, HttpError> parse_request_url(std::string_view url);

}  // namespace tollmark::http::detail
