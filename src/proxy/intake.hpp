// What every proxied request starts with: the state it keeps to its end, the client's
// authorization, its profile, and the outcome record that the request's owner finishes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounting/budgets.hpp"
#include "accounting/record.hpp"
#include "app/state.hpp"
#include "http/message/message.hpp"

namespace tollmark {

// The client's authorization value, when it is printable text. Views the client's request,
// which the handler's frame owns until the answer is made.
using ClientAuth = std::optional<std::string_view>;

struct Intake {
    std::shared_ptr<AppState> state;
    ClientAuth authorization;
    // The client's x-api-key, on the Messages API's endpoints (where it is the client's key,
    // like a bearer token elsewhere), when it is printable text.
    ClientAuth api_key;
    std::optional<std::string_view> token;
    std::optional<std::string> profile;
    std::shared_ptr<RequestRecord> record;
    // The client's headers that a remote upstream gets (headers.hpp).
    std::vector<http::Header> forward;
    // What the budgets said (Allow when none applies); a reservation is with the record.
    accounting::BudgetDecision budget = accounting::BudgetDecision::Allow;
    std::uint64_t budget_retry_after_secs = 0;
    std::string budget_message;

    // The upstream a remote route takes for the requested model, resolved once at intake.
    UpstreamSelection selection;

    const Config& config() const { return state->config; }
    const UpstreamSelection& upstream() const { return selection; }
};

// Starts the request's account: reads its authorization and profile, opens its record (which
// counts it as processed), and asks the budgets about what it may cost (its body's bytes and
// `max_tokens` at its model's price) before anything is sent. A request for the local model
// costs nothing and is not asked about.
Intake take_in(std::shared_ptr<AppState> state, const http::ServerRequest& req, Endpoint endpoint,
               const std::string& model, std::uint64_t bytes_in,
               std::optional<std::uint64_t> max_tokens = std::nullopt);

// The answer to a request that a budget refused: 429 with the limit and period in its error
// (in the endpoint's API's shape) and Retry-After until the period ends. Finishes the record.
http::ServerResponse budget_refusal(const Intake& in, Endpoint endpoint);

// Only the exact word "true", in any ASCII case: the client's `x-tollmark-bypass` header.
bool bypass_requested(const http::ServerRequest& req);

// Longer model names are refused before anything is counted, logged or sent: no real model
// has one, and each would otherwise be kept by the statistics and every log line.
inline constexpr std::size_t kMaxModelName = 256;
http::ServerResponse model_name_too_long();
Error model_name_too_long_error();

}  // namespace tollmark
