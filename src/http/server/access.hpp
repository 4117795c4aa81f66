// Private to the HTTP server: the access policy's checks of one request. The Host header must
// name this server (so that a page on a re-bound name reaches nothing), and browser origins
// get to read answers only when the policy allows them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message/message.hpp"
#include "http/server/server.hpp"

namespace tollmark::http::server_detail {

// HTTP/1.1 asks for exactly one Host header (HTTP/1.0 for at most one): with none or several
// there is no telling which name the request was for, so the Host check could be sidestepped.
bool host_count_sound(const ServerRequest& req, unsigned version);

// Whether a request with this Host header (port and all) is served.
bool host_allowed(const AccessPolicy& policy, std::string_view host_header);

// The allow-origin value for a request with this Origin header, if it gets one.
std::optional<std::string> allowed_origin(const AccessPolicy& policy, std::optional<std::string_view> origin);

// The CORS headers of an answer: the allow-origin value when there is one, and what the
// answer varies by.
void add_cors(ServerResponse& res, const std::optional<std::string>& allow_origin);

// The answer to a preflight request (OPTIONS), before its CORS headers.
ServerResponse preflight_answer();

// The answer to a POST from a browser origin that the policy does not allow (403, JSON).
ServerResponse forbidden_origin_answer(std::string_view origin);

}  // namespace tollmark::http::server_detail
