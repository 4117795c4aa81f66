// The fast-local part of the route decision, shared by the streaming and non-streaming paths.
#pragma once

#include <cstdint>
#include <span>

#include "config/config.hpp"
#include "intent/classifier.hpp"
#include "types/chat.hpp"

namespace tollmark {

struct RouteDecision {
    IntentClassification classification;
    // The intent is listed in routing.fast_local_intents and meets the threshold.
    bool eligible = false;
};

RouteDecision decide_route(const Config& config, std::span<const ChatMessage> messages);

// The local token budget: three quarters of llm.max_context.
std::uint64_t local_budget(const Config& config);

}  // namespace tollmark
