// The operations that answer a chat completion: remote, bypass, local and streaming. Each
// relays whatever status the answering server gave; an Error means no answer was obtained.
// Each tells the request's record what the answer was and what it reported; the caller has
// told it the route (the stream operation plans its own).
#pragma once

#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "http/server/server.hpp"
#include "proxy/intake.hpp"
#include "types/chat.hpp"

namespace tollmark {

using ChatResult = std::expected<http::ServerResponse, Error>;

// The request is theirs to keep. The intake stays the caller's, which awaits each call at once;
// a stream keeps a copy of it, since its relay goes on after the handler has returned.
boost::asio::awaitable<ChatResult> remote_chat(const Intake* in, ChatCompletionRequest request);
boost::asio::awaitable<ChatResult> bypass_chat(const Intake* in, ChatCompletionRequest request);
boost::asio::awaitable<ChatResult> local_chat(const Intake* in, ChatCompletionRequest request);
boost::asio::awaitable<ChatResult> stream_chat(Intake in, ChatCompletionRequest request);

// The text bytes of the messages, for log lines.
std::size_t body_size_estimate(const std::vector<ChatMessage>& messages);

}  // namespace tollmark
