// The chat-completions route: intake, route decision and the operations that answer.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/state.hpp"
#include "http/server/server.hpp"

namespace tollmark {

boost::asio::awaitable<http::ServerResponse> chat_completions_handler(std::shared_ptr<AppState> state,
                                                                      http::ServerRequest req);

}  // namespace tollmark
