// The non-streaming remote operations: the normal remote route and the bypass route.
#include <mutex>

#include <fmt/format.h>

#include "log/log.hpp"
#include "server/operations.hpp"
#include "server/usage.hpp"

namespace tollmark {

namespace {
constexpr auto kTarget = "tollmark::server::remote";
}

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
        if (!ieq(h.name, name)) continue;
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

std::string redact_userinfo(std::string_view url) {
    return http::redact_userinfo(url);
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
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

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace ops

namespace {

enum class RemoteKind { Normal, Bypass };

boost::asio::awaitable<ChatResult> remote(RemoteKind kind, std::shared_ptr<AppState> state,
                                          const ChatCompletionRequest& request,
                                          ClientAuth authorization, RequestRecord* record) {
    const std::string label = modified_model_name(request.model);
    const auto token = client_token(authorization);
    const auto sel = state->config.resolve_upstream(label, token);
    const auto profile = profile_name(state->config, token);
    std::string url = sel.url + "/chat/completions";
    std::size_t body_bytes = 0;
    if (kind == RemoteKind::Normal) body_bytes = ops::body_size_estimate(request.messages);
    const auto start = std::chrono::steady_clock::now();

    auto sent = co_await state->http_client->send(
        ops::upstream_request(std::move(url), request, sel, authorization));
    if (!sent) {
        if (ops::client_gone(co_await boost::asio::this_coro::cancellation_state)) {
            co_return std::unexpected(ops::client_gone_error());
        }
        const auto& e = sent.error();
        if (kind == RemoteKind::Normal) {
            TM_ERROR(kTarget,
                     "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                     "timeout={}): {}",
                     label, ops::seconds_since(start), body_bytes, e.connect, e.timeout,
                     error_chain(e));
        }
        co_return std::unexpected(Error::upstream("Failed to call upstream: " + e.display()));
    }
    auto body = co_await sent->body.read_all();
    if (!body) {
        co_return std::unexpected(
            Error::upstream("Failed to read upstream response: " + body.error().display()));
    }
    const auto& head = sent->head;
    const auto strict = read_usage_strict(*body);
    std::optional<Usage> usage;
    if (strict) {
        usage = strict->usage;
        if (record) record->set_tokens(*strict);
    }

    if (kind == RemoteKind::Normal) {
        if (usage) {
            std::unique_lock lock(state->stats->mutex);
            state->stats->value.record_remote(label, ops::as_view(profile), usage->prompt_tokens,
                                              usage->completion_tokens);
        }
        TM_INFO(kTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", label,
                ops::seconds_since(start), status_text(head.status));
    } else {
        const Usage u = usage.value_or(Usage{});
        std::unique_lock lock(state->stats->mutex);
        state->stats->value.record_bypass(label, ops::as_view(profile), u.prompt_tokens,
                                          u.completion_tokens);
        state->stats->value.record_rate_limits(label, head.headers);
    }

    http::ServerResponse res;
    res.status = head.status;
    res.headers.push_back({"content-type", "application/json"});
    ops::copy_rate_limit_headers(head.headers, res.headers);
    ops::copy_content_encoding(head.headers, res.headers);
    if (kind == RemoteKind::Normal) {
        if (auto id = ops::clean_header(head.headers, "x-request-id")) {
            res.headers.push_back({"x-tollmark-request-id", std::move(*id)});
        }
    }
    res.body = std::move(*body);

    if (kind == RemoteKind::Normal) {
        std::unique_lock lock(state->stats->mutex);
        state->stats->value.record_rate_limits(label, head.headers);
    }
    co_return res;
}

}  // namespace

boost::asio::awaitable<ChatResult> non_stream_chat_completions(std::shared_ptr<AppState> state,
                                                               const ChatCompletionRequest& request,
                                                               ClientAuth authorization, RequestRecord* record) {
    co_return co_await remote(RemoteKind::Normal, std::move(state), request, authorization, record);
}

boost::asio::awaitable<ChatResult> upstream_passthrough(std::shared_ptr<AppState> state,
                                                        const ChatCompletionRequest& request,
                                                        ClientAuth authorization, RequestRecord* record) {
    co_return co_await remote(RemoteKind::Bypass, std::move(state), request, authorization, record);
}

}  // namespace tollmark
