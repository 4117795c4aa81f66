// The outgoing client's checks of a request before anything is sent, the URL form it works
// with, and the HttpError values it reports. Internal to the client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/client.hpp"

namespace tollmark::http::detail {

// An absolute http or https URL, taken apart.
struct Url {
    bool https = false;
    std::string host;            // lower case; an IPv6 address without its brackets
    bool ip = false;             // the host is an IPv4 or IPv6 literal
    bool ipv6 = false;
    std::uint16_t port = 0;      // as given, or the scheme's default
    bool explicit_port = false;
    std::string target;          // path and query as sent on the request line, at least "/"
    std::string user;            // userinfo, percent-decoded (sent as Basic credentials)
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
    std::string_view host_port; // the authority after the user information
    std::string_view tail;      // path, query and fragment, as written
};
UrlSplit split_url(std::string_view text);

// Parses an absolute http or https URL. Anything else fails with request = true; the error
// never repeats the URL, which may carry credentials in its userinfo. Bytes above 0x7F in
// the path and query are sent percent-encoded; spaces and control bytes are refused.
std::expected<Url, HttpError> parse_request_url(std::string_view url);

// A header that would be sent as is must not be able to start a header or a request of its
// own: names are HTTP tokens, values hold no control byte other than tab. The error names the
// header when its name is sound and never shows the value (it may be a key).
std::optional<HttpError> check_header(const Header& h);

// Standard base64 with padding (Basic credentials).
std::string base64(std::string_view bytes);

// Where a transfer stood when it failed: setting up the connection (resolve, connect, proxy
// tunnel, TLS handshake), sending the request and waiting for the head, or reading the body.
enum class Stage : std::uint8_t { Connect, Exchange, Body };

// The HttpError of a failed transfer, with `cause` as its single cause: "error sending request
// for url (...)" up to the head (connect = true while the connection was being set up), then
// "error reading a body from connection" (body = true). `timed_out` sets timeout.
HttpError transfer_error(Stage stage, bool timed_out, std::string cause, std::string_view shown_url);

// A read of a body that cannot be served where or when it was asked for.
HttpError body_misuse_error(std::string cause);

// The error of an operation cancelled by its caller or ended by destroying its stream.
HttpError cancelled_error();

// "64 MiB" for a whole number of MiB, "1000 bytes" otherwise.
std::string byte_size_text(std::uint64_t n);
// read_all's refusal of an answer over its limit: a body error whose text names the limit
// ("answer larger than 64 MiB"), since that is what the client of the proxy is told.
HttpError answer_too_large_error(std::uint64_t limit);

}  // namespace tollmark::http::detail
