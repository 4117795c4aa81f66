// The outgoing client's checks of a request before anything is sent, and the mapping of
// libcurl's result codes onto HttpError. Internal to the client (this header includes curl).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "error/error.hpp"
#include "http/client.hpp"

namespace tollmark::http::detail {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Parses an absolute http or https URL. Anything else fails with request = true; the error
// never repeats the URL, which may carry credentials in its userinfo.
std::expected<UrlHandle, HttpError> parse_request_url(const std::string& url);

// The URL as shown in messages: normalised by curl, with any user:password@ removed.
std::string display_url(CURLU* url);

// A header that would be sent as is must not be able to start a header or a request of its
// own: names are HTTP tokens, values hold no control byte other than tab. The error names the
// header when its name is sound and never shows the value (it may be a key).
std::optional<HttpError> check_header(const Header& h);

// The line handed to curl for one request header. An empty value needs curl's "Name;" form,
// since "Name:" tells curl to drop the header instead of sending it.
std::string curl_header_line(const Header& h);

// Where a transfer stood when it failed.
struct FailurePoint {
    bool head_received = false;  // the response head had been delivered to the caller
    bool connected = false;      // a connection was ready and the request about to be sent
};

// The HttpError of a failed transfer. `detail` is curl's own error text for it (may be empty,
// then curl_easy_strerror serves) and becomes the single cause.
HttpError transfer_error(CURLcode rc, FailurePoint at, std::string_view detail,
                         std::string_view shown_url);

// The error of an operation cancelled by its caller or ended by destroying its stream.
HttpError cancelled_error();

}  // namespace tollmark::http::detail
