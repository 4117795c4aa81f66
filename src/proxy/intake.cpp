/*
 * Opens the account of a proxied request and builds the refusals that can end it early. take_in
 * settles the client's key first, because profile and upstream are both looked up with it, then
 * opens the shared record and lets the budgets judge the estimated cost. budget_refusal works from
 * the Intake that take_in filled and closes its record, while the model-name refusal needs no
 * Intake.
 */
#include "proxy/intake.hpp"

#include <fmt/format.h>

#include "accounting/costs.hpp"
#include "log/log.hpp"
#include "proxy/headers.hpp"
#include "util/ascii.hpp"
#include "util/clock.hpp"

namespace tollmark {

Intake take_in(std::shared_ptr<AppState> state, const http::ServerRequest& req, Endpoint endpoint,
               const std::string& model, std::uint64_t bytes_in, std::optional<std::uint64_t> max_tokens) {
    Intake in;
    if (auto h = req.header("authorization")) in.authorization = client_authorization_value(*h);
    in.token = client_token(in.authorization);
    if (messages_api(endpoint)) {
        if (auto k = req.header("x-api-key")) in.api_key = client_authorization_value(*k);
        // With both headers present x-api-key wins; without a usable one, the token taken from the
        // authorization header stays.
        if (in.api_key) in.token = in.api_key;
    }
    in.profile = profile_name(state->config, in.token);
    in.selection = state->config.resolve_upstream(model, in.token);
    const std::string remote = upstream_label(in.selection.name);
    const bool local_model = model == state->config.llm.model;
    in.record = std::make_shared<RequestRecord>(state->sinks(), endpoint, model, in.profile, bytes_in);
    in.record->remote_upstream(remote);
    in.forward = headers_for_upstream(req.headers);
    // Without budgets nothing is asked: the request path then takes no lock they share.
    if (!state->config.budgets.empty() && state->budgets && state->prices && !local_model) {
        const auto estimate = accounting::estimate_cost(*state->prices, model, remote, bytes_in, max_tokens);
        auto admission = state->budgets->admit(in.profile, estimate, clock::wall_ms());
        in.budget = admission.decision;
        in.budget_retry_after_secs = admission.retry_after_secs;
        in.budget_message = std::move(admission.message);
        // Only an allowed request hands its reservation to the record; for other decisions the
        // caller gets just the decision, message and retry time.
        if (admission.decision == accounting::BudgetDecision::Allow)
            in.record->reserve(std::move(admission.reservation));
    }
    // Moved last, since the steps above still read through `state`.
    in.state = std::move(state);
    return in;
}

http::ServerResponse budget_refusal(const Intake& in, Endpoint endpoint) {
    TM_INFO("tollmark::server", "Request refused: status=429 reason={}", in.budget_message);
    http::ServerResponse res = http::ServerResponse::json(
        429, messages_api(endpoint) ? messages_error_body(messages_error_type(429), in.budget_message)
                                    : accounting::budget_error_body(in.budget_message));
    res.headers.push_back({"retry-after", std::to_string(in.budget_retry_after_secs)});
    // Its row names the upstream it was kept from, as any other request for that upstream's.
    const Outcome& o = in.record->outcome();
    in.record->route(Route::Remote, o.requested_model, o.remote_upstream);
    // Comes after the body is built, as the record takes the final status and size.
    in.record->finish(res.status, res.body.size(), Failure::BudgetExceeded);
    return res;
}

bool bypass_requested(const http::ServerRequest& req) {
    const auto v = req.header("x-tollmark-bypass");
    // "TRUE" passes; "1", "true " with a trailing space or a missing header does not.
    return v && v->size() == 4 && ascii::iequals(*v, "true");
}

Error model_name_too_long_error() {
    return Error::text(Error::Kind::InvalidRequest,
                       fmt::format("model name longer than {} bytes", kMaxModelName));
}

http::ServerResponse model_name_too_long() {
    const Error e = model_name_too_long_error();
    return http::ServerResponse::json(static_cast<unsigned>(e.status()), e.body_json());
}

}  // namespace tollmark
