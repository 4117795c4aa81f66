#include "proxy/headers.hpp"

#include <array>
#include <span>

#include "util/ascii.hpp"

namespace tollmark {

namespace {

// Hop-by-hop and framing headers: never passed either way.
constexpr std::array<std::string_view, 10> kConnectionHeaders = {
    "connection", "keep-alive",     "te",     "trailer", "transfer-encoding",
    "upgrade",    "content-length", "expect", "host",    "content-type"};

constexpr std::array<std::string_view, 6> kNotToUpstream = {"accept-encoding", "origin",        "referer",
                                                            "cookie",          "authorization", "x-api-key"};

constexpr std::array<std::string_view, 5> kNotToClient = {"content-encoding", "set-cookie", "set-cookie2",
                                                          "alt-svc", "strict-transport-security"};

bool listed(std::string_view name, std::span<const std::string_view> names) {
    for (auto n : names) {
        if (ascii::iequals(name, n)) return true;
    }
    return false;
}

bool passable_value(std::string_view v) {
    if (v.size() > kMaxPassedHeaderValue) return false;
    for (unsigned char c : v) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// Whether `name` is one of the comma-separated tokens of a Connection header's values.
bool named_by_connection(std::string_view name, const std::vector<http::Header>& headers) {
    for (const auto& h : headers) {
        if (!ascii::iequals(h.name, "connection")) continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view token = rest.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            if (ascii::iequals(token, name)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool passes_either_way(const http::Header& h, const std::vector<http::Header>& all) {
    return !listed(h.name, kConnectionHeaders) && !ascii::istarts_with(h.name, "proxy-") &&
           !ascii::istarts_with(h.name, "x-tollmark-") && passable_value(h.value) &&
           !named_by_connection(h.name, all);
}

}  // namespace

std::vector<http::Header> headers_for_upstream(const std::vector<http::Header>& client) {
    std::vector<http::Header> out;
    for (const auto& h : client) {
        if (passes_either_way(h, client) && !listed(h.name, kNotToUpstream)) out.push_back(h);
    }
    return out;
}

void append_headers_for_client(const std::vector<http::Header>& upstream, bool stream,
                               std::vector<http::Header>& out) {
    for (const auto& h : upstream) {
        if (!passes_either_way(h, upstream) || listed(h.name, kNotToClient) ||
            ascii::istarts_with(h.name, "access-control-")) {
            continue;
        }
        if (stream &&
            (ascii::iequals(h.name, "cache-control") || ascii::iequals(h.name, "x-accel-buffering"))) {
            continue;
        }
        out.push_back(h);
    }
}

}  // namespace tollmark
