// Where a chat completion goes. Every routing rule lives here, in one pure function that both the
// JSON and the streaming paths ask; what they do after a failed local answer (the fallbacks) is
// theirs, because only they see the answer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "intent/classifier.hpp"
#include "intent/truncate.hpp"
#include "types/chat.hpp"

namespace tollmark {

enum class PlanKind {
    // The client asked for a non-streamed answer with `x-tollmark-bypass: true`: straight to its
    // upstream, no classification, no fallback.
    Bypass,
    // The client named the local model: the local server answers, whatever it says.
    ExplicitLocal,
    // A kind of request kept local (its intent is listed in routing.fast_local_intents, with the
    // confidence threshold met) whose system messages, tools and last user turn fit the local
    // budget. A failed local answer falls back to the remote upstream.
    FastLocal,
    // Everything else.
    Remote,
};

struct ChatPlan {
    PlanKind kind = PlanKind::Remote;
    // The intent of the conversation; set for FastLocal and for a Remote plan that was
    // classified (every Remote plan is).
    IntentClassification classification;
    // The intent was eligible for the local server, but the request cannot be sent there: it
    // holds no user message, or its system messages, tools and last user turn exceed the
    // local budget (`local_cost` says which).
    bool over_local_budget = false;
    // Set when the intent was eligible: what the request costs against the local budget.
    LocalCost local_cost;
    // FastLocal: the messages sent to the local server (truncated to its budget).
    std::vector<ChatMessage> kept;
    // A budget at its limit sent the request to the local server, whatever its intent; it is
    // refused when it does not fit there (its kind is then not FastLocal).
    bool budget_local = false;
};

// The intent is one the configuration keeps local, with enough confidence.
bool fast_local_eligible(const Config& config, const IntentClassification& c);

// The route of one request. `bypass` is the client's bypass header; streams ignore it.
// `budget_local`: a budget's action keeps the request local when it fits, bypass or not.
ChatPlan plan_chat(const Config& config, const ChatCompletionRequest& request, bool bypass,
                   bool budget_local = false);

// The local token budget: three quarters of llm.max_context.
std::uint64_t local_budget(const Config& config);

// The request the local server gets for a FastLocal plan: the client's settings with the local
// model and the kept messages.
ChatCompletionRequest fast_local_request(const Config& config, const ChatCompletionRequest& request,
                                         std::vector<ChatMessage> kept);

// The line for a fast-local decision: taken (INFO), or given up because the request cannot be
// sent locally (DEBUG, saying why).
void log_fast_routing(std::string_view target, const ChatPlan& plan, std::size_t messages, bool stream);

}  // namespace tollmark
