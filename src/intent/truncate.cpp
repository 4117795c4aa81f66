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

}  // namespace

std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages, std::uint64_t budget) {
    std::size_t system_count = 0;
    std::uint64_t system_size = 0;
    for (const auto& m : messages) {
        if (!is_system_role(m.role)) continue;
        ++system_count;
        system_size = saturating_add(system_size, m.content.text_length());
    }

    const std::uint64_t chars = saturating_mul(budget, kBytesPerToken);
    const std::uint64_t allowance = system_size > chars ? 0 : chars - system_size;

    // Walk from the newest message and stop at the first that does not fit: an older small
    // message must not be kept after a newer one was dropped, or the conversation would have
    // a hole in it. `first_kept` ends as the oldest index of the kept run.
    std::size_t first_kept = messages.size();
    std::uint64_t total = 0;
    for (std::size_t i = messages.size(); i-- > 0;) {
        const auto& m = messages[i];
        if (is_system_role(m.role)) continue;
        total = saturating_add(total, saturating_add(m.content.text_length(), kMessageOverhead));
        if (total > allowance) break;
        first_kept = i;
    }

    // The kept run must open with a user message; without one it is dropped entirely.
    std::size_t start = messages.size();
    for (std::size_t i = first_kept; i < messages.size(); ++i) {
        if (messages[i].role == MessageRole::User) {
            start = i;
            break;
        }
    }

    std::size_t kept_count = 0;
    for (std::size_t i = start; i < messages.size(); ++i) {
        if (!is_system_role(messages[i].role)) ++kept_count;
    }

    std::vector<ChatMessage> out;
    out.reserve(system_count + kept_count);
    for (const auto& m : messages) {
        if (is_system_role(m.role)) out.push_back(m);
    }
    for (std::size_t i = start; i < messages.size(); ++i) {
        if (!is_system_role(messages[i].role)) out.push_back(messages[i]);
    }
    return out;
}

}  // namespace tollmark
