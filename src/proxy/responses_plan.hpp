// Whether a /v1/responses request may be answered by the local server's responses endpoint:
// the same keyword rules as chat completions, read from the last user input item, and a body
// that fits the local budget whole (nothing of a responses body is cut).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "intent/classifier.hpp"
#include "types/chat.hpp"

namespace tollmark {

struct ResponsesPlan {
    // Send the body, with the local model, to llm.responses_endpoint.
    bool fast_local = false;
    // The intent qualified but the body is larger than the local allowance.
    bool over_local_budget = false;
    // The local allowance in bytes (2 per budget token); set once the intent qualified.
    std::uint64_t allowance = 0;
    // Set when the body has a user input item to classify.
    std::optional<IntentClassification> classification;
};

// The last "user" input item of a responses body as a chat user message with one text part
// per text of the item (a plain string `input` counts as one). Nullopt when there is none or
// the body is not JSON.
std::optional<ChatMessage> responses_last_user_message(std::string_view body);

// The route of a responses request that does not name the local model. Only called when
// llm.responses_endpoint is set.
ResponsesPlan plan_responses(const Config& config, std::string_view body);

// The rule the relayed local routes share (responses, messages): classify `user` (no user
// turn: nothing to classify, remote); local when the intent qualifies and `body_bytes` fit the
// local allowance of 2 bytes per budget token (nothing of such a body is cut).
// The most body bytes the local server takes whole: 2 per token of the local budget.
std::uint64_t local_allowance(const Config& config);

ResponsesPlan plan_whole_body(const Config& config, std::optional<ChatMessage> user,
                              std::uint64_t body_bytes);

// `body` with the value of its top-level "model" member replaced by `model`, every other byte
// as it was. Nullopt when the body is not a JSON object with such a member spelled plainly.
std::optional<std::string> with_model(std::string_view body, std::string_view model);

}  // namespace tollmark
