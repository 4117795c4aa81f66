// The one way a request goes to the server that answers it, and the one head an answer is
// relayed with.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>

#include "app/state.hpp"
#include "error/error.hpp"
#include "http/client/client.hpp"
#include "http/server/server.hpp"
#include "proxy/intake.hpp"

namespace tollmark {

// Why no answer came.
struct SendFailure {
    HttpError error;
    // The client had gone and the server cancelled what was left of its request: the failure
    // is the cancellation itself, and nothing more is logged, probed or tried.
    bool client_gone = false;
    // Seconds from the send to the failure.
    float elapsed = 0;
};

// Where a request goes: the local server (which never gets a client's credentials) or a
// remote upstream at `base_url`.
struct Destination {
    std::optional<std::string> base_url;  // null for the local server
    static Destination local() { return {}; }
    static Destination remote(std::string base_url) { return {std::move(base_url)}; }
};

// Sends `out` and waits for the answer's head. A remote upstream that cannot be reached (the
// client still waiting) gets a reachability probe of its host, whose line follows in the log.
boost::asio::awaitable<std::expected<http::Response, SendFailure>> send_upstream(
    std::shared_ptr<http::HttpClient> client, http::OutgoingRequest out, Destination to);

// Reads the rest of an answer whole. `answer` is the caller's, which awaits at once.
boost::asio::awaitable<std::expected<std::string, SendFailure>> read_whole(http::Response* answer);

// The request to a remote upstream: `body` with the credentials that the selection and the
// client give, the client's headers that pass (headers.hpp), and the upstream's configured user
// agent in place of the client's. A configured key replaces every credential of the client:
// `x-api-key` for an `api: anthropic` upstream, else a bearer token; without one the client's
// own credentials pass as they came. An anthropic upstream also gets its `anthropic-version`
// when the client sent none.
http::OutgoingRequest remote_request(std::string url, std::string body, const UpstreamSelection& sel,
                                     const Intake& in);

// How an answer's head is relayed.
struct HeadOptions {
    // The content type when the upstream's is not taken (or there is none).
    std::string_view content_type = "application/json";
    // The upstream's own content type goes to the client (the relayed endpoints).
    bool upstream_content_type = false;
    // The body is relayed as a stream: no caching, no buffering on the way.
    bool stream = false;
    // The answer's other headers go along (see headers.hpp): a remote upstream's do, the
    // local server's stay here.
    bool upstream_headers = true;
    // The upstream's `x-request-id` goes along as `x-tollmark-request-id`.
    bool request_id = false;
};

// The response head that goes to the client for an upstream's answer: its status, its content
// type, the content encoding (the body is relayed undecoded), and as `options` say the
// upstream's other headers and its request id once more as `x-tollmark-request-id`.
http::ServerResponse relayed_head(const http::ResponseHead& upstream, const HeadOptions& options);

// The first value of an upstream header, when it can be passed to the client as it is: visible
// ASCII (and tabs) only, so that no byte of it can end the header line or start another.
std::optional<std::string> clean_header(const std::vector<http::Header>& from, std::string_view name);

// A client whose request was cancelled has gone (`co_await this_coro::cancellation_state`).
inline bool client_gone(const boost::asio::cancellation_state& cs) {
    return cs.cancelled() != boost::asio::cancellation_type::none;
}
// The error a handler ends with when its client has gone; nobody reads it.
inline Error client_gone_error() { return Error::upstream("Client disconnected"); }

// An error as the JSON answer the client gets, in the shape of the endpoint's API.
http::ServerResponse error_response(const Error& e, Endpoint endpoint = Endpoint::Chat);

}  // namespace tollmark
