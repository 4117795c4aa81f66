#include "http/server/access.hpp"

#include <algorithm>

#include "http/message/address.hpp"
#include "json/writer.hpp"
#include "util/ascii.hpp"

namespace tollmark::http::server_detail {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kAllowMethods = "GET,POST,OPTIONS";

std::string_view strip_port(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    auto colon = host.find(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

bool host_count_sound(const ServerRequest& req, unsigned version) {
    std::size_t hosts = 0;
    for (const auto& h : req.headers) hosts += ascii::iequals(h.name, "host") ? 1 : 0;
    return !(hosts > 1 || (hosts == 0 && version >= 11));
}

bool host_allowed(const AccessPolicy& policy, std::string_view host_header) {
    if (!policy.check_host) return true;
    std::string_view host = strip_port(host_header);
    if (is_loopback_host(host)) return true;
    if (ascii::iequals(host, policy.bind_host) || ascii::iequals(host, "[" + policy.bind_host + "]"))
        return true;
    for (const auto& h : policy.extra_hosts) {
        if (h == "*" || ascii::iequals(h, host)) return true;
    }
    return false;
}

std::optional<std::string> allowed_origin(const AccessPolicy& policy,
                                          std::optional<std::string_view> origin) {
    if (policy.any_origin) return std::string("*");
    if (!origin) return std::nullopt;
    if (is_loopback_origin(*origin)) return std::string(*origin);
    for (const auto& o : policy.extra_origins) {
        if (o == *origin) return std::string(*origin);
    }
    return std::nullopt;
}

void add_cors(ServerResponse& res, const std::optional<std::string>& allow_origin) {
    if (allow_origin) res.headers.push_back({"access-control-allow-origin", *allow_origin});
    res.headers.push_back({"vary", std::string(kVary)});
}

ServerResponse preflight_answer() {
    ServerResponse res = ServerResponse::empty(200);
    res.headers.push_back({"access-control-allow-methods", std::string(kAllowMethods)});
    res.headers.push_back({"access-control-allow-headers", "*"});
    return res;
}

ServerResponse forbidden_origin_answer(std::string_view origin) {
    // Named when it reads as an origin can: short, visible ASCII.
    const bool shown =
        origin.size() <= 256 && std::ranges::all_of(origin, [](char c) { return c > 0x20 && c < 0x7F; });
    std::string body = R"({"error":{"code":"ORIGIN_NOT_ALLOWED","message":)";
    json::append_string(body, (shown ? "Origin " + std::string(origin) : std::string("This origin")) +
                                  " is not allowed to send requests. To allow it, add it to "
                                  "server.cors_allowed_origins in the configuration.");
    body.append("}}");
    return ServerResponse::json(403, std::move(body));
}

}  // namespace tollmark::http::server_detail
