// The fixed vocabularies of what a request did: the endpoint it came to, the route that
// answered it and what, if anything, ended it early. Each has one label text, used by the
// usage ledger, the metrics and the log alike.
#pragma once

#include <cstdint>
#include <string_view>

namespace tollmark {

enum class Endpoint : std::uint8_t { Chat, Embeddings, Completions, Responses, Messages, CountTokens };

enum class Route : std::uint8_t {
    Remote,     // the upstream the model selects
    Local,      // the client named the local model
    FastLocal,  // kept local by the route plan
    Fallback,   // planned local, answered by the remote upstream after the local server failed
    Bypass,     // the client's bypass header: straight to the upstream
};

enum class Failure : std::uint8_t {
    None,
    Upstream,        // no answer, or no whole answer, from the server asked
    StreamBreak,     // a relayed stream broke off before its end
    ClientGone,      // the client left before its answer ended
    Shutdown,        // the drain ended the request at its grace limit
    InvalidRequest,  // the request could not be sent as it was
    Io,
    Config,
    BudgetExceeded,  // refused by a budget at its limit; nothing was sent
};

// "chat", "embeddings", "completions", "responses", "messages", "count_tokens"
std::string_view label(Endpoint e);
// "remote", "local", "fast-local", "fallback", "bypass"
std::string_view label(Route r);
// "" for None, else "upstream", "stream_break", "client_gone", "shutdown", ...
std::string_view label(Failure f);

// The endpoint's path after the API base ("/embeddings").
std::string_view path(Endpoint e);

// The Messages API's endpoints, whose errors have that API's shape.
constexpr bool messages_api(Endpoint e) { return e == Endpoint::Messages || e == Endpoint::CountTokens; }

// The route answered (or tried to answer) on the local server.
constexpr bool answered_locally(Route r) { return r == Route::Local || r == Route::FastLocal; }

}  // namespace tollmark
