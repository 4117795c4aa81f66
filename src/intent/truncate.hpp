// Cutting a conversation down to the local LLM's context budget before it is sent there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/chat.hpp"

namespace tollmark {

// What a request costs against the local allowance (2 bytes per budget token), in bytes of
// text. Every non-system message is charged 200 bytes on top of its text and the names and
// arguments of its tool calls.
struct LocalCost {
    std::uint64_t allowance = 0;
    std::uint64_t system_bytes = 0;  // every system and developer message
    std::uint64_t tools_bytes = 0;   // the tool definitions sent along
    std::uint64_t turn_bytes = 0;    // the last user message and every message after it
    bool has_user = false;           // the request holds a user message at all
    // The part that must be sent whole fits the allowance.
    bool fits() const;
};

struct LocalCut {
    // Empty when the request cannot be sent locally (no user message, or the system messages,
    // tools and last user turn do not fit).
    std::vector<ChatMessage> kept;
    LocalCost cost;
};

// The messages sent to the local server: every system message (moved to the front, whole),
// then the last user message and everything after it, then as many older turns as still fit,
// newest first, an assistant turn with tool calls always together with its tool results, the
// older part starting with a user message. Nothing at all when the request has no user message
// or when the system messages, tools and last user turn do not fit: the local model would get
// a request it cannot answer. `messages` is not changed; only the returned messages are copied.
LocalCut cut_for_local(std::span<const ChatMessage> messages, const std::optional<std::vector<Tool>>& tools,
                       std::uint64_t budget);

// The same without tool definitions.
std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages, std::uint64_t budget);

}  // namespace tollmark
