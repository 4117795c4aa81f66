#include "intent/truncate.hpp"

#include <limits>

namespace tollmark {

namespace {

constexpr std::uint64_t kBytesPerToken = 2;
constexpr std::uint64_t kMessageOverhead = 200;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A max_context near 2^64 must mean "everything fits", not a wrapped-around tiny allowance.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t extra_bytes(const ExtraFields& extra) {
    std::uint64_t n = 0;
    for (const auto& [key, value] : extra) n += key.size() + value.text.size();
    return n;
}

// A non-system message as the local model reads it: its text, the calls it makes, the
// framing every message costs.
std::uint64_t message_cost(const ChatMessage& m) {
    std::uint64_t n = saturating_add(m.content.text_length(), kMessageOverhead);
    if (m.tool_calls) {
        for (const auto& call : *m.tool_calls) {
            // A call of another type than "function" is sent as it came: its whole text counts.
            n = saturating_add(n, call.id.size() + call.function.name.size() +
                                      call.function.arguments.size() + call.raw.text.size());
        }
    }
    return n;
}

std::uint64_t tools_cost(const std::optional<std::vector<Tool>>& tools) {
    if (!tools) return 0;
    std::uint64_t n = 0;
    for (const auto& t : *tools) {
        const auto& f = t.function;
        n = saturating_add(n, t.type.size() + f.name.size() + (f.description ? f.description->size() : 0) +
                                  (f.parameters ? f.parameters->text.size() : 0) + extra_bytes(f.extra) +
                                  extra_bytes(t.extra) + t.raw.text.size());
    }
    return n;
}

bool is_tool_result(MessageRole r) { return r == MessageRole::Tool || r == MessageRole::Function; }

}  // namespace

bool LocalCost::fits() const {
    return has_user && saturating_add(saturating_add(system_bytes, tools_bytes), turn_bytes) <= allowance;
}

LocalCut cut_for_local(std::span<const ChatMessage> messages, const std::optional<std::vector<Tool>>& tools,
                       std::uint64_t budget) {
    LocalCut cut;
    LocalCost& cost = cut.cost;
    cost.allowance = saturating_mul(budget, kBytesPerToken);
    cost.tools_bytes = tools_cost(tools);
    std::size_t system_count = 0;
    for (const auto& m : messages) {
        if (!is_system_role(m.role)) continue;
        ++system_count;
        cost.system_bytes = saturating_add(cost.system_bytes, m.content.text_length());
    }

    std::size_t last_user = messages.size();
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == MessageRole::User) {
            last_user = i;
            break;
        }
    }
    cost.has_user = last_user != messages.size();
    if (!cost.has_user) return cut;
    for (std::size_t i = last_user; i < messages.size(); ++i) {
        if (!is_system_role(messages[i].role))
            cost.turn_bytes = saturating_add(cost.turn_bytes, message_cost(messages[i]));
    }
    if (!cost.fits()) return cut;

    // Older turns, newest first, while they fit. Tool results and the assistant turn that
    // called them are one unit: a result without its call (or a call without its result)
    // makes the local model repeat the call. The walk stops at the first unit that does not
    // fit, so that the kept part has no hole in it.
    std::uint64_t total = cost.system_bytes + cost.tools_bytes + cost.turn_bytes;
    std::size_t first_kept = last_user;
    std::size_t i = last_user;
    while (i > 0) {
        std::size_t start = i - 1;
        if (is_system_role(messages[start].role)) {
            i = start;
            continue;
        }
        std::uint64_t unit = message_cost(messages[start]);
        if (is_tool_result(messages[start].role)) {
            while (start > 0 &&
                   (is_tool_result(messages[start - 1].role) || is_system_role(messages[start - 1].role))) {
                --start;
                if (!is_system_role(messages[start].role))
                    unit = saturating_add(unit, message_cost(messages[start]));
            }
            if (start > 0 && messages[start - 1].role == MessageRole::Assistant) {
                --start;
                unit = saturating_add(unit, message_cost(messages[start]));
            }
        }
        if (saturating_add(total, unit) > cost.allowance) break;
        total += unit;
        first_kept = start;
        i = start;
    }
    // The older part opens with a user message; whole units stand before it, so dropping them
    // separates no call from its results.
    while (first_kept < last_user && messages[first_kept].role != MessageRole::User) ++first_kept;

    std::size_t kept_count = system_count;
    for (std::size_t k = first_kept; k < messages.size(); ++k) {
        if (!is_system_role(messages[k].role)) ++kept_count;
    }
    cut.kept.reserve(kept_count);
    for (const auto& m : messages) {
        if (is_system_role(m.role)) cut.kept.push_back(m);
    }
    for (std::size_t k = first_kept; k < messages.size(); ++k) {
        if (!is_system_role(messages[k].role)) cut.kept.push_back(messages[k]);
    }
    return cut;
}

std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages, std::uint64_t budget) {
    return cut_for_local(messages, std::nullopt, budget).kept;
}

}  // namespace tollmark
