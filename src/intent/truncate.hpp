// Cutting a conversation down to the local LLM's context budget before it is sent there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "types/chat.hpp"

namespace tollmark {

// Every system message (moved to the front, kept whole whatever its size), then the longest
// run of the newest other messages that fits 2 bytes per budget token, each charged 200 bytes
// on top of its text, trimmed so that it begins with a user message. Empty exactly when there
// is no system message and no user message fits. `messages` is not changed; only the returned
// messages are copied.
std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages, std::uint64_t budget);

}  // namespace tollmark
