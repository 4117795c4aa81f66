// Writing a request: the checks of a caller's headers before anything is sent, Basic
// credentials, and the request head as it goes out. Internal to the client.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "http/client/proxy.hpp"
#include "http/client/url.hpp"
#include "http/message/message.hpp"

namespace tollmark::http::detail {

// A header that would be sent as is must not be able to start a header or a request of its
// own: names are HTTP tokens, values hold no control byte other than tab. The error names the
// header when its name is sound and never shows the value (it may be a key).
std::optional<HttpError> check_header(const Header& h);

// Standard base64 with padding (Basic credentials).
std::string base64(std::string_view bytes);

// The request head: request line, Host, the JSON content type, the caller's headers in their
// order, the length. A caller's Host or Content-Type replaces ours; a caller's framing headers
// are dropped, since the body's framing is the client's to state.
// Through an http proxy the target is in absolute form and the proxy gets its credentials.
std::string request_head(const Url& url, const ProxyServer* proxy, const std::vector<Header>& headers,
                         std::size_t body_size);

}  // namespace tollmark::http::detail
