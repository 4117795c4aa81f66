// The streaming operation: the planned route, one streaming request, the two fallbacks to a
// remote upstream, and a response whose body is the tap over the upstream's body.
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "answer/text.hpp"
#include "answer/usage.hpp"
#include "log/log.hpp"
#include "server/operations.hpp"
#include "server/probe.hpp"
#include "server/route.hpp"
#include "server/tap.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {
constexpr auto kTarget = "tollmark::server::stream";

http::ServerResponse stream_response(http::Response upstream, const std::shared_ptr<AppState>& state,
                                     std::string label, bool local, const std::optional<std::string>& profile,
                                     bool hide_usage_event, const std::shared_ptr<RequestRecord>& record) {
    http::ServerResponse res;
    res.status = upstream.head.status;
    if (record) record->status(res.status);
    res.headers.push_back({"content-type", "text/event-stream"});
    res.headers.push_back({"cache-control", "no-cache"});
    res.headers.push_back({"x-accel-buffering", "no"});
    ops::copy_rate_limit_headers(upstream.head.headers, res.headers);
    ops::copy_content_encoding(upstream.head.headers, res.headers);
    // A long generation may stream for longer than any total limit: from here it is cut only
    // when the upstream falls silent.
    upstream.body.set_idle_timeout(saturating_seconds(state->config.server.stream_idle_timeout_secs));
    res.stream = std::make_unique<SseTapStream>(
        std::move(upstream.body), state->stats, std::move(label), local, profile,
        SseTapOptions{.hide_usage_event = hide_usage_event, .record = record, .metrics = state->metrics});
    return res;
}

http::ServerResponse json_relay(unsigned status, std::string body) {
    http::ServerResponse res;
    res.status = status;
    res.headers.push_back({"content-type", "application/json"});
    res.body = std::move(body);
    return res;
}

void record_rate_limits(const std::shared_ptr<AppState>& state, std::string_view model,
                        const std::vector<http::Header>& headers) {
    std::unique_lock lock(state->stats->mutex);
    state->stats->value.record_rate_limits(model, headers);
}

// What the steps of one streamed request share.
struct StreamCall {
    std::shared_ptr<AppState> state;
    std::shared_ptr<RequestRecord> record;
    ClientAuth authorization;
    std::optional<std::string_view> token;
    std::optional<std::string> profile;
    // The model the client asked for.
    std::string requested;
    // tollmark asked for usage on the client's behalf: the closing usage event stays here.
    bool hide_usage_event = false;

    void route(std::string name, std::string answering, std::string upstream) const {
        if (record) record->route(std::move(name), std::move(answering), std::move(upstream));
    }
    http::ServerResponse relay_remote(http::Response upstream) const {
        record_rate_limits(state, requested, upstream.head.headers);
        return stream_response(std::move(upstream), state, requested, false, profile, hide_usage_event,
                               record);
    }
};

// The local server gave no answer to a fast-routed request: the same stream from the remote
// upstream, with the client's model and messages.
net::awaitable<ChatResult> fallback_after_failed_local_send(StreamCall call, ChatCompletionRequest request) {
    const Config& config = call.state->config;
    auto sel = config.resolve_upstream(call.requested, call.token);
    call.route("fallback", call.requested, upstream_label(sel.name));
    auto fb = co_await call.state->http_client->send(
        ops::upstream_request(sel.url + "/chat/completions", request, sel, call.authorization));
    if (!fb) {
        co_return std::unexpected(
            Error::upstream("Fallback to remote stream failed: " + fb.error().display()));
    }
    co_return call.relay_remote(std::move(*fb));
}

// The local server said a fast-routed conversation overflowed its context: the remote upstream
// answers instead. Only a successful remote answer is streamed; any other is relayed whole.
net::awaitable<ChatResult> fallback_after_context_overflow(StreamCall call, ChatCompletionRequest request) {
    const Config& config = call.state->config;
    TM_ERROR(kTarget, "Context overflow \u2014 falling back to remote for model={}", call.requested);
    auto sel = config.resolve_upstream(call.requested, call.token);
    call.route("fallback", call.requested, upstream_label(sel.name));
    auto out = ops::upstream_request(sel.url + "/chat/completions", request, sel, call.authorization);
    TM_ERROR(kTarget, "Fallback request: url={} model={} auth_source={}", ops::redact_userinfo(out.url),
             call.requested, outgoing_auth(sel, call.authorization).source);
    auto fb = co_await call.state->http_client->send(std::move(out));
    if (!fb) {
        co_return std::unexpected(Error::upstream("Fallback to remote failed: " + fb.error().display()));
    }
    if (fb->head.status >= 200 && fb->head.status <= 299) {
        TM_ERROR(kTarget, "Fallback to remote succeeded: status={}", status_text(fb->head.status));
        co_return call.relay_remote(std::move(*fb));
    }
    auto body = co_await fb->body.read_all();
    std::string bytes = body ? std::move(*body) : std::string();
    TM_ERROR(kTarget, "Fallback to remote failed: status={} body={}", status_text(fb->head.status),
             utf8_lossy(bytes));
    co_return json_relay(fb->head.status, std::move(bytes));
}

// A local server's 400 that says the conversation is too long for it.
bool is_context_overflow(std::string_view text) {
    return text.find("exceed") != std::string_view::npos || text.find("context") != std::string_view::npos;
}

}  // namespace

net::awaitable<ChatResult> stream_chat_completions(ChatCompletionRequest request, ClientAuth authorization,
                                                   std::shared_ptr<AppState> state,
                                                   std::shared_ptr<RequestRecord> record) {
    const Config& config = state->config;
    StreamCall call{.state = state,
                    .record = std::move(record),
                    .authorization = authorization,
                    .token = client_token(authorization),
                    .profile = std::nullopt,
                    .requested = request.model};
    call.profile = profile_name(config, call.token);
    const std::string& requested = call.requested;

    RoutePlan plan = plan_route(config, request, false);
    log_fast_routing(kTarget, plan, request.messages.size(), true);
    const bool explicit_local = plan.kind == RouteKind::ExplicitLocal;
    const bool local = explicit_local || plan.kind == RouteKind::FastLocal;
    // A fast-routed request keeps the client's messages for a fallback to the remote upstream.
    std::vector<ChatMessage> client_messages;
    if (plan.kind == RouteKind::FastLocal) {
        client_messages = std::exchange(request.messages, std::move(plan.kept));
        request.model = config.llm.model;
    }

    // Statistics, once, before anything is sent.
    {
        std::unique_lock lock(state->stats->mutex);
        if (local) {
            state->stats->value.record_llm_stream(config.llm.model, ops::as_view(call.profile));
        } else {
            state->stats->value.record_stream(requested, ops::as_view(call.profile));
        }
    }

    const auto start = std::chrono::steady_clock::now();
    // Usage is asked for on the client's behalf when it did not say; the client then does not
    // get the closing usage event it never asked for.
    if (!request.stream_options) request.stream_options.emplace();
    call.hide_usage_event = !request.stream_options->include_usage.has_value();
    if (call.hide_usage_event) request.stream_options->include_usage = true;
    std::optional<UpstreamSelection> sel;
    http::OutgoingRequest out;
    if (local) {
        call.route(explicit_local ? "local" : "fast-local", config.llm.model, "local");
        out.url = config.llm.endpoint;
        write_chat_request(request, out.body);
    } else {
        sel = config.resolve_upstream(request.model, call.token);
        call.route("remote", requested, upstream_label(sel->name));
        out = ops::upstream_request(sel->url + "/chat/completions", request, *sel, authorization);
    }
    const std::size_t body_bytes = ops::body_size_estimate(request.messages);

    // The request a fallback sends: as sent locally, with the client's model and messages.
    auto fallback_request = [&] {
        request.model = requested;
        request.messages = std::move(client_messages);
        return std::move(request);
    };

    auto sent = co_await state->http_client->send(std::move(out));
    if (!sent) {
        if (ops::client_gone(co_await net::this_coro::cancellation_state)) {
            co_return std::unexpected(ops::client_gone_error());
        }
        const auto& e = sent.error();
        if (explicit_local) {
            TM_ERROR(kTarget,
                     "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} "
                     "\u2014 explicit local request, not falling back",
                     requested, ops::seconds_since(start), e.connect, e.timeout, error_chain(e));
            co_return std::unexpected(Error::upstream("Local LLM unavailable: " + e.display()));
        }
        if (!local) {
            TM_ERROR(kTarget,
                     "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                     "timeout={} body={} decode={}): {} | debug: {}",
                     requested, ops::seconds_since(start), body_bytes, e.connect, e.timeout, e.body, e.decode,
                     error_chain(e), e.debug());
            probe_upstream(co_await net::this_coro::executor, probe_address(sel->url));
            co_return std::unexpected(Error::upstream("Failed to call upstream: " + e.display()));
        }
        TM_ERROR(kTarget,
                 "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} "
                 "\u2014 falling back to remote",
                 requested, ops::seconds_since(start), e.connect, e.timeout, error_chain(e));
        co_return co_await fallback_after_failed_local_send(call, fallback_request());
    }

    if (!local) {
        record_rate_limits(state, requested, sent->head.headers);
    } else if (sent->head.status == 400) {
        // A local 400 may say the context was too long.
        auto body = co_await sent->body.read_all();
        if (!body && ops::client_gone(co_await net::this_coro::cancellation_state)) {
            co_return std::unexpected(ops::client_gone_error());
        }
        std::string bytes = body ? std::move(*body) : std::string();
        const std::string text = utf8_lossy(bytes);
        TM_ERROR(kTarget, "Local LLM 400 (model={}): {}", requested, text);
        if (!is_context_overflow(text)) co_return json_relay(400, std::move(bytes));
        if (explicit_local) {
            TM_ERROR(kTarget, "Context overflow on explicit local request (model={}) \u2014 not falling back",
                     requested);
            co_return json_relay(400, std::move(bytes));
        }
        co_return co_await fallback_after_context_overflow(call, fallback_request());
    }

    // Relay as a stream, whatever the status.
    if (sent->head.status < 200 || sent->head.status > 299) {
        TM_ERROR(kTarget, "Stream upstream returned non-2xx: {} (model={} local={})",
                 status_text(sent->head.status), requested, local);
    }
    co_return stream_response(std::move(*sent), state, local ? config.llm.model : requested, local,
                              call.profile, call.hide_usage_event, call.record);
}

}  // namespace tollmark
