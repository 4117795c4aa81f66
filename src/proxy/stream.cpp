// The streaming operation: the planned route, one streaming request, the two fallbacks to a
// remote upstream, and a response whose body is the tap over the upstream's body.
#include <utility>

#include "answer/text.hpp"
#include "log/log.hpp"
#include "proxy/chat_ops.hpp"
#include "proxy/plan.hpp"
#include "proxy/tap.hpp"
#include "proxy/upstream_call.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {
constexpr auto kTarget = "tollmark::server::stream";

// What the steps of one streamed request share.
struct StreamCall {
    Intake in;
    // The model the client asked for.
    std::string requested;
    // tollmark asked for usage on the client's behalf: the closing usage event stays here.
    bool hide_usage_event = false;

    // The answer relayed as a stream, whatever its status. `label` names it in log lines.
    http::ServerResponse relay(http::Response upstream, std::string label) const {
        in.record->head(upstream.head.status, upstream.head.headers);
        http::ServerResponse res =
            relayed_head(upstream.head, {.content_type = "text/event-stream",
                                         .stream = true,
                                         .upstream_headers = !in.record->outcome().local()});
        // A long generation may stream for longer than any total limit: from here it is cut
        // only when the upstream falls silent.
        upstream.body.set_idle_timeout(saturating_seconds(in.config().server.stream_idle_timeout_secs));
        res.stream = std::make_unique<SseTapStream>(
            std::move(upstream.body), std::move(label),
            SseTapOptions{
                .hide_usage_event = hide_usage_event, .record = in.record, .metrics = in.state->metrics});
        return res;
    }
    // A whole answer relayed as it came: a remote upstream's refusal keeps the headers a
    // client's retry reads (retry-after and the like).
    http::ServerResponse relay_whole(const http::ResponseHead& head, std::string body) const {
        in.record->head(head.status, head.headers);
        http::ServerResponse res = relayed_head(head, {.upstream_headers = !in.record->outcome().local()});
        res.body = std::move(body);
        return res;
    }
    // The fallback's request to the remote upstream, with the route recorded.
    std::pair<http::OutgoingRequest, std::string> fallback_request(
        const ChatCompletionRequest& request) const {
        const auto& sel = in.upstream();
        in.record->route(Route::Fallback, requested, upstream_label(sel.name));
        std::string body;
        write_chat_request(request, body);
        return {remote_request(sel.url + "/chat/completions", std::move(body), sel, in), sel.url};
    }
};

// The local server gave no answer to a fast-routed request: the same stream from the remote
// upstream, with the client's model and messages.
net::awaitable<ChatResult> fallback_after_failed_local_send(StreamCall call, ChatCompletionRequest request) {
    auto [out, base] = call.fallback_request(request);
    auto fb = co_await send_upstream(call.in.state->http_client, std::move(out), Destination::remote(base));
    if (!fb) {
        if (fb.error().client_gone) co_return std::unexpected(client_gone_error());
        co_return std::unexpected(
            Error::upstream("Fallback to remote stream failed: " + fb.error().error.display()));
    }
    co_return call.relay(std::move(*fb), call.requested);
}

// The local server said a fast-routed conversation overflowed its context: the remote upstream
// answers instead. Only a successful remote answer is streamed; any other is relayed whole.
net::awaitable<ChatResult> fallback_after_context_overflow(StreamCall call, ChatCompletionRequest request) {
    TM_ERROR(kTarget, "Context overflow \u2014 falling back to remote for model={}", call.requested);
    auto [out, base] = call.fallback_request(request);
    TM_ERROR(kTarget, "Fallback request: url={} model={} auth_source={}", http::redact_userinfo(out.url),
             call.requested, outgoing_auth(call.in.upstream(), call.in.authorization).source);
    auto fb = co_await send_upstream(call.in.state->http_client, std::move(out), Destination::remote(base));
    if (!fb) {
        if (fb.error().client_gone) co_return std::unexpected(client_gone_error());
        co_return std::unexpected(
            Error::upstream("Fallback to remote failed: " + fb.error().error.display()));
    }
    if (fb->head.status >= 200 && fb->head.status <= 299) {
        TM_ERROR(kTarget, "Fallback to remote succeeded: status={}", status_text(fb->head.status));
        co_return call.relay(std::move(*fb), call.requested);
    }
    auto body = co_await read_whole(&*fb);
    std::string bytes = body ? std::move(*body) : std::string();
    TM_ERROR(kTarget, "Fallback to remote failed: status={} body={}", status_text(fb->head.status),
             utf8_lossy(bytes));
    co_return call.relay_whole(fb->head, std::move(bytes));
}

// A local server's 400 that says the conversation is too long for it.
bool is_context_overflow(std::string_view text) {
    return text.find("exceed") != std::string_view::npos || text.find("context") != std::string_view::npos;
}

}  // namespace

net::awaitable<ChatResult> stream_chat(Intake in, ChatCompletionRequest request) {
    const Config& config = in.config();
    StreamCall call{.in = in, .requested = request.model};
    const std::string& requested = call.requested;
    RequestRecord& record = *in.record;
    // Counted as a stream from here, whatever comes.
    record.stream_requested();

    ChatPlan plan = plan_chat(config, request, false, in.budget == accounting::BudgetDecision::Local);
    // A budget at its limit refuses what would cost money; a request planned for the local
    // server costs nothing and goes on, with no remote fallback.
    const bool refused = in.budget == accounting::BudgetDecision::Refuse;
    if ((plan.budget_local || refused) && plan.kind != PlanKind::FastLocal &&
        plan.kind != PlanKind::ExplicitLocal) {
        co_return budget_refusal(in, Endpoint::Chat);
    }
    log_fast_routing(kTarget, plan, request.messages.size(), true);
    const bool may_fall_back = !plan.budget_local && !refused;
    const bool explicit_local = plan.kind == PlanKind::ExplicitLocal;
    const bool local = explicit_local || plan.kind == PlanKind::FastLocal;
    // A fast-routed request keeps the client's messages for a fallback to the remote upstream.
    std::vector<ChatMessage> client_messages;
    if (plan.kind == PlanKind::FastLocal) {
        client_messages = std::exchange(request.messages, std::move(plan.kept));
        request.model = config.llm.model;
    }

    // Usage is asked for on the client's behalf when it did not say; the client then does not
    // get the closing usage event it never asked for.
    if (!request.stream_options) request.stream_options.emplace();
    call.hide_usage_event = !request.stream_options->include_usage.has_value();
    if (call.hide_usage_event) request.stream_options->include_usage = true;
    http::OutgoingRequest out;
    Destination to;
    if (local) {
        record.route(explicit_local ? Route::Local : Route::FastLocal, config.llm.model, "local");
        out.url = config.llm.endpoint;
        write_chat_request(request, out.body);
    } else {
        const auto& sel = in.upstream();
        record.route(Route::Remote, requested, upstream_label(sel.name));
        std::string body;
        write_chat_request(request, body);
        out = remote_request(sel.url + "/chat/completions", std::move(body), sel, in);
        to = Destination::remote(sel.url);
    }

    // The request a fallback sends: as sent locally, with the client's model and messages.
    auto fallback_request = [&] {
        request.model = requested;
        request.messages = std::move(client_messages);
        return std::move(request);
    };

    auto sent = co_await send_upstream(in.state->http_client, std::move(out), to);
    if (!sent) {
        if (sent.error().client_gone) co_return std::unexpected(client_gone_error());
        const auto& e = sent.error().error;
        const float elapsed = sent.error().elapsed;
        if (explicit_local || !may_fall_back) {
            TM_ERROR(kTarget,
                     "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} "
                     "\u2014 explicit local request, not falling back",
                     requested, elapsed, e.connect, e.timeout, error_chain(e));
            co_return std::unexpected(Error::upstream("Local LLM unavailable: " + e.display()));
        }
        if (!local) {
            TM_ERROR(kTarget,
                     "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                     "timeout={} body={} decode={}): {} | debug: {}",
                     requested, elapsed, body_size_estimate(request.messages), e.connect, e.timeout, e.body,
                     e.decode, error_chain(e), e.debug());
            co_return std::unexpected(Error::upstream("Failed to call upstream: " + e.display()));
        }
        TM_ERROR(kTarget,
                 "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} "
                 "\u2014 falling back to remote",
                 requested, elapsed, e.connect, e.timeout, error_chain(e));
        co_return co_await fallback_after_failed_local_send(call, fallback_request());
    }

    if (local && sent->head.status == 400) {
        // A local 400 may say the context was too long.
        auto body = co_await read_whole(&*sent);
        if (!body && body.error().client_gone) co_return std::unexpected(client_gone_error());
        std::string bytes = body ? std::move(*body) : std::string();
        const std::string text = utf8_lossy(bytes);
        TM_ERROR(kTarget, "Local LLM 400 (model={}): {}", requested, text);
        if (!is_context_overflow(text)) co_return call.relay_whole(sent->head, std::move(bytes));
        if (explicit_local || !may_fall_back) {
            TM_ERROR(kTarget, "Context overflow on explicit local request (model={}) \u2014 not falling back",
                     requested);
            co_return call.relay_whole(sent->head, std::move(bytes));
        }
        co_return co_await fallback_after_context_overflow(call, fallback_request());
    }

    // Relay as a stream, whatever the status.
    if (sent->head.status < 200 || sent->head.status > 299) {
        TM_ERROR(kTarget, "Stream upstream returned non-2xx: {} (model={} local={})",
                 status_text(sent->head.status), requested, local);
    }
    co_return call.relay(std::move(*sent), local ? config.llm.model : requested);
}

}  // namespace tollmark
