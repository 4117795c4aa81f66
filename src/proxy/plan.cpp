/*
 * Decides where a chat completion goes and prepares what the local server would get. plan_chat
 * tests its rules in a fixed order and the first that applies wins: budget, bypass, local model
 * name, then the classified intent. For a FastLocal plan the kept messages then go to
 * fast_local_request, which builds the request to send.
 */
#include "proxy/plan.hpp"

#include "intent/truncate.hpp"
#include "log/log.hpp"
#include "util/ascii.hpp"

namespace tollmark {

bool fast_local_eligible(const Config& config, const IntentClassification& c) {
    const std::string_view name = intent_name(c.intent);
    for (const auto& entry : config.routing.fast_local_intents) {
        // The first entry that matches the name decides, and a confidence equal to the threshold
        // is enough.
        if (ascii::iequals(entry, name)) return c.confidence >= config.routing.confidence_threshold;
    }
    return false;
}

ChatPlan plan_chat(const Config& config, const ChatCompletionRequest& request, bool bypass,
                   bool budget_local) {
    ChatPlan plan;
    const bool stream = request.stream.value_or(false);
    // Tested before bypass, so the client's header cannot undo a budget's action. This path
    // returns before classification, which keeps its default value.
    if (budget_local && request.model != config.llm.model) {
        plan.budget_local = true;
        LocalCut cut = cut_for_local(request.messages, request.tools, local_budget(config));
        plan.local_cost = cut.cost;
        plan.kept = std::move(cut.kept);
        // An empty cut means the request does not fit. The kind then stays Remote, so a caller
        // must check `budget_local` together with the kind before sending anything.
        plan.over_local_budget = plan.kept.empty();
        if (!plan.over_local_budget) plan.kind = PlanKind::FastLocal;
        return plan;
    }
    // Precedes the model test, so a non-streamed bypass request that names the local model is
    // still planned as Bypass.
    if (bypass && !stream) {
        plan.kind = PlanKind::Bypass;
        return plan;
    }
    if (request.model == config.llm.model) {
        plan.kind = PlanKind::ExplicitLocal;
        return plan;
    }
    plan.classification = FastClassifier::classify_fast(request.messages);
    if (fast_local_eligible(config, plan.classification)) {
        LocalCut cut = cut_for_local(request.messages, request.tools, local_budget(config));
        plan.local_cost = cut.cost;
        plan.kept = std::move(cut.kept);
        // Unlike the budget case, not fitting here is no refusal: the plan simply stays Remote,
        // flagged for the log.
        if (plan.kept.empty()) {
            plan.over_local_budget = true;
        } else {
            plan.kind = PlanKind::FastLocal;
        }
    }
    return plan;
}

std::uint64_t local_budget(const Config& config) {
    // max_context * 3 / 4 without overflowing for huge values.
    const std::uint64_t m = config.llm.max_context;
    // The remainder is scaled separately so that rounding matches the plain formula: for 10, (10 /
    // 4) * 3 = 6 plus (2 * 3) / 4 = 1 gives 7, as 30 / 4 does.
    return (m / 4) * 3 + ((m % 4) * 3) / 4;
}

ChatCompletionRequest fast_local_request(const Config& config, const ChatCompletionRequest& request,
                                         std::vector<ChatMessage> kept) {
    // Copied field by field, so a field added to ChatCompletionRequest is lost on the local route
    // until it is copied here too.
    ChatCompletionRequest local;
    local.model = config.llm.model;
    local.messages = std::move(kept);
    local.temperature = request.temperature;
    local.top_p = request.top_p;
    local.max_tokens = request.max_tokens;
    local.stream = request.stream;
    local.stream_options = request.stream_options;
    local.tools = request.tools;
    local.tool_choice = request.tool_choice;
    local.stop = request.stop;
    local.extra = request.extra;
    return local;
}

// Reads the sizes from `plan`, so call it before `kept` is moved out, or the line reports 0
// messages. Plans that are neither FastLocal nor over the local budget log nothing.
void log_fast_routing(std::string_view target, const ChatPlan& plan, std::size_t messages, bool stream) {
    const auto& c = plan.classification;
    const std::string_view mode = stream ? "" : " (non-stream)";
    if (plan.over_local_budget) {
        const LocalCost& cost = plan.local_cost;
        if (!cost.has_user) {
            TM_DEBUG(target,
                     "Fast routing{}: intent={} conf={:.2f} \u2014 stays remote: no user message among {} "
                     "messages",
                     mode, intent_name(c.intent), c.confidence, messages);
        } else {
            TM_DEBUG(
                target,
                "Fast routing{}: intent={} conf={:.2f} \u2014 stays remote: system {} B + tools {} B + last "
                "user turn {} B exceed the local allowance of {} B",
                mode, intent_name(c.intent), c.confidence, cost.system_bytes, cost.tools_bytes,
                cost.turn_bytes, cost.allowance);
        }
    } else if (plan.kind == PlanKind::FastLocal) {
        TM_INFO(target, "Fast routing{}: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}", mode,
                intent_name(c.intent), c.confidence, plan.kept.size(), messages);
    }
}

}  // namespace tollmark
