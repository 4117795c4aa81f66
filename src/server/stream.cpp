// The streaming operation: its own route decision, one streaming request, the two fallbacks
// to a remote upstream, and a response whose body is the tap over the upstream's body.
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "intent/classifier.hpp"
#include "intent/truncate.hpp"
#include "log/log.hpp"
#include "server/operations.hpp"
#include "server/probe.hpp"
#include "server/route.hpp"
#include "server/tap.hpp"
#include "server/usage.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {
constexpr auto kTarget = "tollmark::server::stream";

http::ServerResponse stream_response(http::Response upstream, const std::shared_ptr<AppState>& state,
                                     std::string label, bool local,
                                     const std::optional<std::string>& profile, bool hide_usage_event,
                                     const std::shared_ptr<RequestRecord>& record) {
    http::ServerResponse res;
    res.status = upstream.head.status;
    if (record) record->status(res.status);
    res.headers.push_back({"content-type", "text/event-stream"});
    res.headers.push_back({"cache-control", "no-cache"});
    res.headers.push_back({"x-accel-buffering", "no"});
    ops::copy_rate_limit_headers(upstream.head.headers, res.headers);
    ops::copy_content_encoding(upstream.head.headers, res.headers);
    res.stream = std::make_unique<SseTapStream>(std::move(upstream.body), state->stats,
                                                std::move(label), local, profile,
                                                SseTapOptions{.hide_usage_event = hide_usage_event,
                                                              .record = record,
                                                              .metrics = state->metrics});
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

}  // namespace

net::awaitable<ChatResult> stream_chat_completions(ChatCompletionRequest request,
                                                   ClientAuth authorization,
                                                   std::shared_ptr<AppState> state,
                                                   std::shared_ptr<RequestRecord> record) {
    auto route = [&](const char* name, const std::string& answering, const std::string& upstream) {
        if (record) record->route(name, answering, upstream);
    };
    const Config& config = state->config;
    // Working values, taken before anything is rewritten.
    const std::string requested = modified_model_name(request.model);
    std::vector<ChatMessage> client_messages = request.messages;
    const auto token = client_token(authorization);
    const auto profile = profile_name(config, token);

    // Route decision.
    auto decision = decide_route(config, request.messages);
    bool local = false;
    bool explicit_local = false;
    if (request.model == config.llm.model) {
        local = true;
        explicit_local = true;
    } else if (decision.eligible) {
        auto kept = truncate_for_local(request.messages, local_budget(config));
        if (kept.empty()) {
            TM_INFO(kTarget,
                    "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, "
                    "falling back to remote",
                    intent_name(decision.classification.intent), decision.classification.confidence,
                    request.messages.size());
        } else {
            TM_INFO(kTarget, "Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
                    intent_name(decision.classification.intent), decision.classification.confidence,
                    kept.size(), request.messages.size());
            request.messages = std::move(kept);
            request.model = config.llm.model;
            local = true;
        }
    }

    // Statistics, once, before anything is sent.
    {
        std::unique_lock lock(state->stats->mutex);
        if (local) {
            state->stats->value.record_llm_stream(config.llm.model, ops::as_view(profile));
        } else {
            state->stats->value.record_stream(requested, ops::as_view(profile));
        }
    }

    // The request.
    const auto start = std::chrono::steady_clock::now();
    // Usage is asked for on the client's behalf when it did not say; the client then does not
    // get the closing usage event it never asked for.
    if (!request.stream_options) request.stream_options.emplace();
    const bool hide_usage_event = !request.stream_options->include_usage.has_value();
    if (hide_usage_event) request.stream_options->include_usage = true;
    std::optional<UpstreamSelection> sel;
    http::OutgoingRequest out;
    if (local) {
        route(explicit_local ? "local" : "fast-local", config.llm.model, "local");
        out.url = config.llm.endpoint;
        write_chat_request(request, out.body);
    } else {
        sel = config.resolve_upstream(request.model, token);
        route("remote", requested, upstream_label(sel->name));
        out = ops::upstream_request(sel->url + "/chat/completions", request, *sel, authorization);
    }
    const std::size_t body_bytes = ops::body_size_estimate(request.messages);

    // The body of a fallback: the request as sent locally, with the client's model and messages.
    auto fallback_body = [&]() {
        ChatCompletionRequest fb = request;
        fb.model = requested;
        fb.messages = client_messages;
        return fb;
    };

    auto sent = co_await state->http_client->send(std::move(out));

    // First response.
    if (!sent) {
        if (ops::client_gone(co_await net::this_coro::cancellation_state)) {
            co_return std::unexpected(ops::client_gone_error());
        }
        const auto& e = sent.error();
        if (local && explicit_local) {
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
                     requested, ops::seconds_since(start), body_bytes, e.connect, e.timeout, e.body,
                     e.decode, error_chain(e), e.debug());
            probe_upstream(co_await net::this_coro::executor, probe_address(sel->url));
            co_return std::unexpected(Error::upstream("Failed to call upstream: " + e.display()));
        }
        TM_ERROR(kTarget,
                 "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} "
                 "\u2014 falling back to remote",
                 requested, ops::seconds_since(start), e.connect, e.timeout, error_chain(e));
        // The local send of a fast-routed request failed: the same stream from the remote upstream.
        auto fsel = config.resolve_upstream(requested, token);
        route("fallback", requested, upstream_label(fsel.name));
        auto fb = co_await state->http_client->send(ops::upstream_request(
            fsel.url + "/chat/completions", fallback_body(), fsel, authorization));
        if (!fb) {
            co_return std::unexpected(
                Error::upstream("Fallback to remote stream failed: " + fb.error().display()));
        }
        record_rate_limits(state, requested, fb->head.headers);
        co_return stream_response(std::move(*fb), state, requested, false, profile, hide_usage_event, record);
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
        const bool overflow = text.find("exceed") != std::string::npos ||
                              text.find("context") != std::string::npos;
        if (!overflow) co_return json_relay(400, std::move(bytes));
        if (explicit_local) {
            TM_ERROR(kTarget,
                     "Context overflow on explicit local request (model={}) \u2014 not falling back",
                     requested);
            co_return json_relay(400, std::move(bytes));
        }
        TM_ERROR(kTarget, "Context overflow \u2014 falling back to remote for model={}", requested);
        // The local server's context overflowed on a fast-routed request: go remote.
        auto fsel = config.resolve_upstream(requested, token);
        route("fallback", requested, upstream_label(fsel.name));
        auto fbreq = ops::upstream_request(fsel.url + "/chat/completions", fallback_body(), fsel,
                                           authorization);
        TM_ERROR(kTarget, "Fallback request: url={} model={} auth_source={}",
                 ops::redact_userinfo(fbreq.url), requested,
                 outgoing_auth(fsel, authorization).source);
        auto fb = co_await state->http_client->send(std::move(fbreq));
        if (!fb) {
            co_return std::unexpected(
                Error::upstream("Fallback to remote failed: " + fb.error().display()));
        }
        if (fb->head.status >= 200 && fb->head.status <= 299) {
            TM_ERROR(kTarget, "Fallback to remote succeeded: status={}", status_text(fb->head.status));
            record_rate_limits(state, requested, fb->head.headers);
            co_return stream_response(std::move(*fb), state, requested, false, profile, hide_usage_event, record);
        }
        auto fbody = co_await fb->body.read_all();
        std::string fbytes = fbody ? std::move(*fbody) : std::string();
        TM_ERROR(kTarget, "Fallback to remote failed: status={} body={}", status_text(fb->head.status),
                 utf8_lossy(fbytes));
        co_return json_relay(fb->head.status, std::move(fbytes));
    }

    // Relay as a stream, whatever the status.
    if (sent->head.status < 200 || sent->head.status > 299) {
        TM_ERROR(kTarget, "Stream upstream returned non-2xx: {} (model={} local={})",
                 status_text(sent->head.status), requested, local);
    }
    co_return stream_response(std::move(*sent), state, local ? config.llm.model : requested, local,
                              profile, hide_usage_event, record);
}

}  // namespace tollmark
