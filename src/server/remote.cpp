// The non-streaming remote operations: the normal remote route and the bypass route.
#include <mutex>

#include <fmt/format.h>

#include "log/log.hpp"
#include "server/operations.hpp"
#include "answer/text.hpp"
#include "answer/usage.hpp"
#include "util/ascii.hpp"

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

std::string redact_userinfo(std::string_view url) {
    auto scheme = url.find("://");
    std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    auto end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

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

namespace {

// A whole answer from a remote upstream.
struct RemoteAnswer {
    http::ResponseHead head;
    std::string body;
    // Read when the body is a chat completion with a usage object.
    std::optional<Usage> usage;
};

// Why no answer came: the send failed (`send` says how) or its body could not be read.
struct RemoteFailure {
    Error error;
    std::optional<HttpError> send;
};

// Sends `request` to the selected upstream and reads its answer whole.
boost::asio::awaitable<std::expected<RemoteAnswer, RemoteFailure>> fetch_remote(
    std::shared_ptr<AppState> state, const ChatCompletionRequest& request, const UpstreamSelection& sel,
    ClientAuth authorization, RequestRecord* record) {
    auto sent = co_await state->http_client->send(
        ops::upstream_request(sel.url + "/chat/completions", request, sel, authorization));
    if (!sent) {
        if (ops::client_gone(co_await boost::asio::this_coro::cancellation_state)) {
            co_return std::unexpected(RemoteFailure{ops::client_gone_error(), std::nullopt});
        }
        co_return std::unexpected(
            RemoteFailure{Error::upstream("Failed to call upstream: " + sent.error().display()), sent.error()});
    }
    auto body = co_await sent->body.read_all();
    if (!body) {
        co_return std::unexpected(RemoteFailure{
            Error::upstream("Failed to read upstream response: " + body.error().display()), std::nullopt});
    }
    RemoteAnswer answer{std::move(sent->head), std::move(*body), std::nullopt};
    if (const auto strict = read_usage_strict(answer.body)) {
        answer.usage = strict->usage;
        if (record) record->set_tokens(*strict);
    }
    co_return answer;
}

http::ServerResponse relay(RemoteAnswer answer) {
    http::ServerResponse res;
    res.status = answer.head.status;
    res.headers.push_back({"content-type", "application/json"});
    ops::copy_rate_limit_headers(answer.head.headers, res.headers);
    ops::copy_content_encoding(answer.head.headers, res.headers);
    res.body = std::move(answer.body);
    return res;
}

}  // namespace

boost::asio::awaitable<ChatResult> non_stream_chat_completions(std::shared_ptr<AppState> state,
                                                               const ChatCompletionRequest& request,
                                                               ClientAuth authorization, RequestRecord* record) {
    const std::string& model = request.model;
    const auto token = client_token(authorization);
    const auto sel = state->config.resolve_upstream(model, token);
    const auto profile = profile_name(state->config, token);
    const std::size_t body_bytes = ops::body_size_estimate(request.messages);
    const auto start = std::chrono::steady_clock::now();

    auto answer = co_await fetch_remote(state, request, sel, authorization, record);
    if (!answer) {
        if (const auto& e = answer.error().send) {
            TM_ERROR(kTarget,
                     "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                     "timeout={}): {}",
                     model, ops::seconds_since(start), body_bytes, e->connect, e->timeout, error_chain(*e));
        }
        co_return std::unexpected(std::move(answer.error().error));
    }
    {
        std::unique_lock lock(state->stats->mutex);
        if (answer->usage) {
            state->stats->value.record_remote(model, ops::as_view(profile), answer->usage->prompt_tokens,
                                              answer->usage->completion_tokens);
        }
        state->stats->value.record_rate_limits(model, answer->head.headers);
    }
    TM_INFO(kTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", model,
            ops::seconds_since(start), status_text(answer->head.status));
    auto request_id = ops::clean_header(answer->head.headers, "x-request-id");
    http::ServerResponse res = relay(std::move(*answer));
    if (request_id) res.headers.push_back({"x-tollmark-request-id", std::move(*request_id)});
    co_return res;
}

boost::asio::awaitable<ChatResult> upstream_passthrough(std::shared_ptr<AppState> state,
                                                        const ChatCompletionRequest& request,
                                                        ClientAuth authorization, RequestRecord* record) {
    const std::string& model = request.model;
    const auto token = client_token(authorization);
    const auto sel = state->config.resolve_upstream(model, token);
    const auto profile = profile_name(state->config, token);

    auto answer = co_await fetch_remote(state, request, sel, authorization, record);
    if (!answer) co_return std::unexpected(std::move(answer.error().error));
    {
        // A bypassed answer counts even without a usage object.
        const Usage u = answer->usage.value_or(Usage{});
        std::unique_lock lock(state->stats->mutex);
        state->stats->value.record_bypass(model, ops::as_view(profile), u.prompt_tokens, u.completion_tokens);
        state->stats->value.record_rate_limits(model, answer->head.headers);
    }
    co_return relay(std::move(*answer));
}

}  // namespace tollmark
