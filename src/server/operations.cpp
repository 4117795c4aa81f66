#include "server/operations.hpp"

#include <fmt/format.h>

#include "answer/usage.hpp"
#include "util/ascii.hpp"

namespace tollmark {

http::ServerResponse model_name_too_long() {
    const Error e = Error::text(Error::Kind::InvalidRequest,
                                fmt::format("model name longer than {} bytes", kMaxModelName));
    return http::ServerResponse::json(static_cast<unsigned>(e.status()), e.body_json());
}

namespace ops {

void copy_rate_limit_headers(const std::vector<http::Header>& from, std::vector<http::Header>& to) {
    for (const auto& h : from) {
        if (is_rate_limit_header(h.name, h.value)) to.push_back(h);
    }
}

std::optional<std::string> clean_header(const std::vector<http::Header>& from, std::string_view name) {
    for (const auto& h : from) {
        if (!ascii::iequals(h.name, name)) continue;
        for (unsigned char c : h.value) {
            if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
        }
        return h.value;
    }
    return std::nullopt;
}

void copy_content_encoding(const std::vector<http::Header>& from, std::vector<http::Header>& to) {
    if (auto v = clean_header(from, "content-encoding")) to.push_back({"content-encoding", std::move(*v)});
}

http::OutgoingRequest upstream_request(std::string url, const ChatCompletionRequest& request,
                                       const UpstreamSelection& sel, ClientAuth authorization) {
    http::OutgoingRequest out;
    out.url = std::move(url);
    write_chat_request(request, out.body);
    auto auth = outgoing_auth(sel, authorization);
    if (auth.authorization) out.headers.push_back({"authorization", std::move(*auth.authorization)});
    if (sel.user_agent) out.headers.push_back({"user-agent", *sel.user_agent});
    return out;
}

std::size_t body_size_estimate(const std::vector<ChatMessage>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.content.text_length();
    return n;
}

float seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - t).count();
}

std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

std::string redact_userinfo(std::string_view url) { return http::redact_userinfo(url); }

std::string percent_decode(std::string_view s, bool plus_is_space) {
    constexpr auto hex = ascii::hex_value;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (plus_is_space && s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace ops

}  // namespace tollmark
