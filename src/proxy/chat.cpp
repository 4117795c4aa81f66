#include "proxy/chat.hpp"

#include "log/log.hpp"
#include "proxy/chat_ops.hpp"
#include "proxy/plan.hpp"
#include "proxy/upstream_call.hpp"
#include "types/extractor.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {
constexpr auto kTarget = "tollmark::server::chat";

http::ServerResponse to_response(ChatResult r) {
    if (r) return std::move(*r);
    return error_response(r.error());
}

Failure failure_of(const Error& e) {
    switch (e.kind()) {
        case Error::Kind::Config: return Failure::Config;
        case Error::Kind::Io: return Failure::Io;
        case Error::Kind::InvalidRequest: return Failure::InvalidRequest;
        case Error::Kind::Upstream: return Failure::Upstream;
    }
    return Failure::Upstream;
}

// The response, with the request's record finished unless a relayed stream carries it on. A
// failure that is the cancellation itself leaves the record to say the client went (or the
// drain ended it) rather than blame the upstream.
http::ServerResponse finish(ChatResult r, RequestRecord& record, const net::cancellation_state& cs) {
    Failure failure = Failure::None;
    if (!r) {
        if (client_gone(cs)) return to_response(std::move(r));
        failure = failure_of(r.error());
    }
    http::ServerResponse res = to_response(std::move(r));
    if (!res.stream) record.finish(res.status, res.body.size(), failure);
    return res;
}
}  // namespace

net::awaitable<http::ServerResponse> chat_completions_handler(std::shared_ptr<AppState> state,
                                                              http::ServerRequest req) {
    auto parsed = extract_chat_request(req.header("content-type"), req.body);
    if (!parsed) {
        TM_INFO("tollmark::server", "Request refused: status={} reason={}", parsed.error().status,
                parsed.error().reason);
        co_return http::ServerResponse::text(parsed.error().status, std::move(parsed.error().body));
    }
    ChatCompletionRequest request = std::move(*parsed);
    if (request.model.size() > kMaxModelName) co_return model_name_too_long();
    const std::uint64_t bytes_in = req.body.size();
    // The body is no longer needed; its memory goes back before the upstream is waited on.
    std::string().swap(req.body);

    // Every request that gets this far counts.
    Intake in = take_in(std::move(state), req, Endpoint::Chat, request.model, bytes_in, request.max_tokens);
    const Config& config = in.config();
    RequestRecord& record = *in.record;
    const bool bypass = bypass_requested(req);
    const bool stream = request.stream.value_or(false);
    TM_INFO(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
            request.messages.size(), stream, bypass);
    auto remote_route = [&](Route route) {
        record.route(route, request.model, upstream_label(in.upstream().name));
    };

    // Streams take their own path, with the same plan.
    if (stream) {
        co_return finish(co_await stream_chat(in, std::move(request)), record,
                         co_await net::this_coro::cancellation_state);
    }
    ChatPlan plan = plan_chat(config, request, bypass, in.budget == accounting::BudgetDecision::Local);
    // A budget at its limit refuses what would cost money; a request planned for the local
    // server costs nothing and goes on (with no remote fallback).
    const bool refused = in.budget == accounting::BudgetDecision::Refuse;
    if ((plan.budget_local || refused) && plan.kind != PlanKind::FastLocal &&
        plan.kind != PlanKind::ExplicitLocal) {
        co_return budget_refusal(in, Endpoint::Chat);
    }
    log_fast_routing(kTarget, plan, request.messages.size(), false);
    switch (plan.kind) {
        case PlanKind::Bypass:
            remote_route(Route::Bypass);
            co_return finish(co_await bypass_chat(&in, std::move(request)), record,
                             co_await net::this_coro::cancellation_state);
        case PlanKind::ExplicitLocal:
            record.route(Route::Local, config.llm.model, "local");
            co_return finish(co_await local_chat(&in, std::move(request)), record,
                             co_await net::this_coro::cancellation_state);
        case PlanKind::FastLocal: {
            record.route(Route::FastLocal, config.llm.model, "local");
            auto r = co_await local_chat(&in, fast_local_request(config, request, std::move(plan.kept)));
            // Kept local by a budget: nothing goes to a remote upstream, failed or not.
            if (r || plan.budget_local || refused) {
                co_return finish(std::move(r), record, co_await net::this_coro::cancellation_state);
            }
            if (client_gone(co_await net::this_coro::cancellation_state)) {
                co_return to_response(std::unexpected(client_gone_error()));
            }
            // Fallback after a failed local send: the local server gave no answer at all.
            TM_WARN(kTarget, "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                    r.error().display());
            remote_route(Route::Fallback);
            co_return finish(co_await remote_chat(&in, std::move(request)), record,
                             co_await net::this_coro::cancellation_state);
        }
        case PlanKind::Remote: break;
    }
    remote_route(Route::Remote);
    co_return finish(co_await remote_chat(&in, std::move(request)), record,
                     co_await net::this_coro::cancellation_state);
}

}  // namespace tollmark
