// The inference endpoints besides chat completions (embeddings, legacy completions,
// responses), relayed to the upstream that the body's model selects, and the look-up of one
// model of the model list. Nothing in these bodies is rewritten: they go on as the client sent
// them, and the answer comes back as the upstream sent it.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/server/server.hpp"
#include "server/state.hpp"

namespace tollmark {

// `endpoint`: the path after the base URL, for example "/embeddings".
boost::asio::awaitable<http::ServerResponse> passthrough_handler(std::shared_ptr<AppState> state,
                                                                 http::ServerRequest req,
                                                                 std::string_view endpoint);

// GET /v1/models/{id}: the model's entry of the model list, or 404 with a JSON error body.
http::ServerResponse model_lookup(const Config& config, std::string_view path);

// The local server's base URL: `llm.endpoint` without its "/chat/completions".
std::string local_base_url(std::string_view endpoint);

}  // namespace tollmark
