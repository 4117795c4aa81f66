// The non-streaming remote operations: the normal remote route and the bypass route.
#include <mutex>

#include "answer/text.hpp"
#include "answer/usage.hpp"
#include "log/log.hpp"
#include "server/operations.hpp"

namespace tollmark {

namespace {

constexpr auto kTarget = "tollmark::server::remote";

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

// Sends the request to its upstream and reads the answer whole.
boost::asio::awaitable<std::expected<RemoteAnswer, RemoteFailure>> fetch_remote(
    std::shared_ptr<AppState> state, http::OutgoingRequest out, RequestRecord* record) {
    auto sent = co_await state->http_client->send(std::move(out));
    if (!sent) {
        if (ops::client_gone(co_await boost::asio::this_coro::cancellation_state)) {
            co_return std::unexpected(RemoteFailure{ops::client_gone_error(), std::nullopt});
        }
        co_return std::unexpected(RemoteFailure{
            Error::upstream("Failed to call upstream: " + sent.error().display()), sent.error()});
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
                                                               ChatCompletionRequest request,
                                                               ClientAuth authorization,
                                                               RequestRecord* record) {
    const std::string& model = request.model;
    const auto token = client_token(authorization);
    const auto sel = state->config.resolve_upstream(model, token);
    const auto profile = profile_name(state->config, token);
    const std::size_t body_bytes = ops::body_size_estimate(request.messages);
    const auto start = std::chrono::steady_clock::now();

    auto answer = co_await fetch_remote(
        state, ops::upstream_request(sel.url + "/chat/completions", request, sel, authorization), record);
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
                                                        ChatCompletionRequest request,
                                                        ClientAuth authorization, RequestRecord* record) {
    const std::string& model = request.model;
    const auto token = client_token(authorization);
    const auto sel = state->config.resolve_upstream(model, token);
    const auto profile = profile_name(state->config, token);

    auto answer = co_await fetch_remote(
        state, ops::upstream_request(sel.url + "/chat/completions", request, sel, authorization), record);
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
