// The operations that answer a chat completion: remote, bypass, local and streaming. Each
// relays whatever status the answering server gave; an Error means no answer was obtained.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "error/error.hpp"
#include "http/server/server.hpp"
#include "server/record.hpp"
#include "server/state.hpp"
#include "types/chat.hpp"

namespace tollmark {

using ChatResult = std::expected<http::ServerResponse, Error>;
using ClientAuth = std::optional<std::string_view>;

// `record` (may be null) learns the tokens the answer reported.
// Coroutines take what they keep by value: a caller's reference would not outlive its first
// suspension if the caller did not await at once. `authorization` views the client's request,
// which the handler's frame owns until the answer is made.
boost::asio::awaitable<ChatResult> non_stream_chat_completions(std::shared_ptr<AppState> state,
                                                               ChatCompletionRequest request,
                                                               ClientAuth authorization,
                                                               RequestRecord* record = nullptr);
boost::asio::awaitable<ChatResult> upstream_passthrough(std::shared_ptr<AppState> state,
                                                        ChatCompletionRequest request,
                                                        ClientAuth authorization,
                                                        RequestRecord* record = nullptr);
boost::asio::awaitable<ChatResult> local_llm_passthrough(ChatCompletionRequest request,
                                                         std::shared_ptr<AppState> state,
                                                         RequestRecord* record = nullptr);
// `record` (may be null) learns the route and goes on with the relayed stream.
boost::asio::awaitable<ChatResult> stream_chat_completions(ChatCompletionRequest request,
                                                           ClientAuth authorization,
                                                           std::shared_ptr<AppState> state,
                                                           std::shared_ptr<RequestRecord> record = nullptr);

// Longer model names are refused before anything is counted, logged or sent: no real model
// has one, and each would otherwise be kept by the statistics and every log line.
inline constexpr std::size_t kMaxModelName = 256;
http::ServerResponse model_name_too_long();

// Shared pieces of the operations.
namespace ops {

// Upstream headers to copy to the client: rate-limit names with clean values, all values in
// order.
void copy_rate_limit_headers(const std::vector<http::Header>& from, std::vector<http::Header>& to);
// The first value of an upstream header, when it can be passed to the client as it is: visible
// ASCII (and tabs) only, so that no byte of it can end the header line or start another.
std::optional<std::string> clean_header(const std::vector<http::Header>& from, std::string_view name);
// An upstream's Content-Encoding goes along with the body it describes (relayed undecoded).
void copy_content_encoding(const std::vector<http::Header>& from, std::vector<http::Header>& to);
// The request to an upstream: body, authorization and user agent.
http::OutgoingRequest upstream_request(std::string url, const ChatCompletionRequest& request,
                                       const UpstreamSelection& sel, ClientAuth authorization);
std::size_t body_size_estimate(const std::vector<ChatMessage>& messages);
float seconds_since(std::chrono::steady_clock::time_point t);
std::optional<std::string_view> as_view(const std::optional<std::string>& s);
// The URL with any "user:password@" part left out, for log lines.
std::string redact_userinfo(std::string_view url);
// True once the client has gone and the server has cancelled what is left of its request
// (`co_await this_coro::cancellation_state`): a failure seen after that is the cancellation
// itself, and nothing more is logged, probed or tried.
inline bool client_gone(const boost::asio::cancellation_state& cs) {
    return cs.cancelled() != boost::asio::cancellation_type::none;
}
// The error a handler ends with when its client has gone; nobody reads it.
inline Error client_gone_error() { return Error::upstream("Client disconnected"); }
// %XX escapes decoded (a malformed one is kept as it is); with `plus_is_space`, "+" is a space
// as in a query string.
std::string percent_decode(std::string_view s, bool plus_is_space);

}  // namespace ops
}  // namespace tollmark
