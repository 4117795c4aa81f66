#include "server/chat.hpp"

#include <mutex>

#include "answer/usage.hpp"
#include "log/log.hpp"
#include "server/operations.hpp"
#include "server/record.hpp"
#include "server/route.hpp"
#include "types/extractor.hpp"
#include "util/ascii.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {
constexpr auto kTarget = "tollmark::server::chat";

// Only the exact word "true", in any ASCII case.
bool bypass_flag(const std::optional<std::string_view>& v) {
    if (!v || !client_authorization_value(*v) || v->size() != 4) return false;
    return ascii::iequals(*v, "true");
}

http::ServerResponse to_response(ChatResult r) {
    if (r) return std::move(*r);
    return http::ServerResponse::json(static_cast<unsigned>(r.error().status()), r.error().body_json());
}

// The response, with the request's record finished unless a relayed stream carries it on. A
// failure that is the cancellation itself leaves the record to say the client went (or the
// drain ended it) rather than blame the upstream.
http::ServerResponse finish(ChatResult r, RequestRecord& record, const net::cancellation_state& cs) {
    std::optional<std::string> error;
    if (!r) {
        if (ops::client_gone(cs)) return to_response(std::move(r));
        error = ascii::to_lower(r.error().kind_name());
    }
    http::ServerResponse res = to_response(std::move(r));
    if (!res.stream) record.finish(res.status, res.body.size(), std::move(error));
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

    // The client's authorization value, when it is printable text.
    ClientAuth authorization;
    if (auto h = req.header("authorization")) authorization = client_authorization_value(*h);
    const Config& config = state->config;
    const auto token = client_token(authorization);
    auto record = std::make_shared<RequestRecord>(state->ledger, state->metrics, "chat", request.model,
                                                  profile_name(config, token), bytes_in, state->cut_by_drain);
    auto remote_route = [&](const char* route) {
        record->route(route, request.model,
                      upstream_label(config.resolve_upstream(request.model, token).name));
    };
    // Every request that reached the handler counts.
    {
        std::unique_lock lock(state->requests_processed->mutex);
        ++state->requests_processed->value;
    }
    const bool bypass = bypass_flag(req.header("x-tollmark-bypass"));
    const bool stream = request.stream.value_or(false);
    TM_INFO(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
            request.messages.size(), stream, bypass);

    // Streams take their own path, with the same plan.
    if (stream) {
        co_return finish(co_await stream_chat_completions(std::move(request), authorization, state, record),
                         *record, co_await net::this_coro::cancellation_state);
    }
    RoutePlan plan = plan_route(config, request, bypass);
    log_fast_routing(kTarget, plan, request.messages.size(), false);
    switch (plan.kind) {
        case RouteKind::Bypass:
            remote_route("bypass");
            co_return finish(
                co_await upstream_passthrough(state, std::move(request), authorization, record.get()),
                *record, co_await net::this_coro::cancellation_state);
        case RouteKind::ExplicitLocal:
            record->route("local", config.llm.model, "local");
            co_return finish(co_await local_llm_passthrough(std::move(request), state, record.get()), *record,
                             co_await net::this_coro::cancellation_state);
        case RouteKind::FastLocal: {
            record->route("fast-local", config.llm.model, "local");
            auto r = co_await local_llm_passthrough(fast_local_request(config, request, std::move(plan.kept)),
                                                    state, record.get());
            if (r) co_return finish(std::move(r), *record, co_await net::this_coro::cancellation_state);
            if (ops::client_gone(co_await net::this_coro::cancellation_state)) {
                co_return to_response(std::unexpected(ops::client_gone_error()));
            }
            // Fallback after a failed local send: the local server gave no answer at all.
            TM_WARN(kTarget, "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                    r.error().display());
            remote_route("fallback");
            co_return finish(
                co_await non_stream_chat_completions(state, std::move(request), authorization, record.get()),
                *record, co_await net::this_coro::cancellation_state);
        }
        case RouteKind::Remote: break;
    }
    remote_route("remote");
    co_return finish(
        co_await non_stream_chat_completions(state, std::move(request), authorization, record.get()), *record,
        co_await net::this_coro::cancellation_state);
}

}  // namespace tollmark
