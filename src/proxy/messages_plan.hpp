// Whether a /v1/messages request may be answered by the local server's Messages endpoint: the
// same rules as the Responses API's local route. The keyword rules of chat completions read the
// last user turn, and the body must fit the local budget whole (nothing of it is cut).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "proxy/responses_plan.hpp"
#include "types/chat.hpp"

namespace tollmark {

// A Messages plan means what a responses plan means: send the body, with the local model, to
// llm.messages_endpoint when `fast_local`.
using MessagesPlan = ResponsesPlan;

// The last user turn of a Messages API body (`messages`, role "user") as a chat user message:
// a string `content` is one text part; in a list of blocks each "text" block is a text part,
// "tool_result" blocks are left out (a tool's output, not the user's words) and other blocks
// are kept as they came. A user message that holds nothing but tool results is no turn of the
// user: the one before it counts. Nullopt when there is none or the body is not JSON.
std::optional<ChatMessage> messages_last_user_message(std::string_view body);

// The route of a Messages request that does not name the local model. Only called when
// llm.messages_endpoint is set. The size is the whole body's, `system` and `tools` included.
MessagesPlan plan_messages(const Config& config, std::string_view body);

}  // namespace tollmark
