// The inference endpoints besides chat completions (embeddings, legacy completions,
// responses, and the Messages API's messages and count_tokens), relayed to the upstream that the body's model selects. Nothing in these bodies is
// rewritten (but the model of a responses body the local server answers): they go on as the
// client sent them, and the answer comes back as the upstream sent it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "accounting/labels.hpp"
#include "app/state.hpp"
#include "http/server/server.hpp"

namespace tollmark {

boost::asio::awaitable<http::ServerResponse> relayed_endpoint_handler(std::shared_ptr<AppState> state,
                                                                      http::ServerRequest req,
                                                                      Endpoint endpoint);

// The local server's base URL: `llm.endpoint` without its "/chat/completions".
std::string local_base_url(std::string_view endpoint);

// The local server's own URL for `endpoint` when the configuration names one
// (llm.responses_endpoint, llm.messages_endpoint and its count_tokens beside it).
std::optional<std::string> local_api_url(const LlmConfig& llm, Endpoint endpoint);

}  // namespace tollmark
