// The shared outgoing HTTP client: HTTP/1.1 over Beast's parser and Asio sockets, with a pool
// of keep-alive connections per io_context. Requests are coroutines:
//
//   auto r = co_await client.send(std::move(req));       // head or transport error
//   if (!r) ...;                                           // r.error(): HttpError
//   auto body = co_await r->body.read_all();               // or: co_await r->body.next()
//
// Every operation runs on the executor of the coroutine that awaits it and supports
// per-operation cancellation (asio cancellation slots, e.g. through awaitable operators): a
// cancelled operation completes with the error "request cancelled" and ends the whole
// transfer (later reads of its body report the same); its connection is closed. The client
// has no thread of its own: each io_context it is used on gets a connection pool of its own
// (a send from an executor that is not an io_context's, or a strand of one, fails). A body is
// read on the io_context that sent its request; a read from anywhere else fails with a body
// error. This header includes no Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "http/message/message.hpp"

namespace tollmark::http {

struct OutgoingRequest {
    std::string url;              // used as is; a URL that does not parse fails the send
    std::vector<Header> headers;  // sent in this order, besides content-type: application/json
    std::string body;             // always sent as POST with content-type application/json
};

struct ResponseHead {
    unsigned status = 0;
    std::string reason;           // reason phrase as sent by the server (may be empty)
    std::vector<Header> headers;  // every header line in order, names as sent
};

// The URL with its user information ("user:password@") left out, cut exactly where the
// client cuts it when it sends a request (the user information ends at the authority's last
// '@'), so that what is shown never holds what is sent as credentials. Other text is kept as
// written. A text without "://" is cut as if it were an authority followed by a path.
std::string redact_userinfo(std::string_view url);

class Transfer;  // one request and its connection; private to the client

// The most body bytes held for a reader that is not asking for them. Nothing is read from the
// connection while the reader does not ask, so what is held is at most one read.
inline constexpr std::size_t kBodyBufferLimit = 64 * 1024;

// The body of a response, pulled chunk by chunk. The connection is read only when the caller
// asks for more (back-pressure): a slow reader slows the upstream instead of growing memory.
// Destroying the stream before the end of the body ends the transfer and closes its
// connection; a body read to its end leaves the connection to the pool.
class BodyStream {
public:
    explicit BodyStream(std::shared_ptr<Transfer> t);
    // A body whose bytes are all here, with no connection behind it: next() gives `bytes` (when
    // not empty), then the end, or `failure` when one is given (a body that broke off after
    // them); read_all() gives `bytes` or `failure`. Readable on any executor. For doubles of
    // the client in tests.
    static BodyStream complete(std::string bytes, std::optional<HttpError> failure = std::nullopt);
    BodyStream(BodyStream&&) noexcept;
    BodyStream& operator=(BodyStream&&) noexcept;
    ~BodyStream();

    // The next chunk of body bytes; std::nullopt at the normal end of the body; an HttpError
    // (body = true, or timeout = true) when the transfer broke off.
    boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next();
    // The rest of the body, whole. An answer larger than the client's max_answer_bytes is
    // refused with a body error ("answer larger than 64 MiB") and its connection closed: at
    // once when its announced length is larger, else as soon as the bytes read pass the limit.
    boost::asio::awaitable<std::expected<std::string, HttpError>> read_all();

    // A snapshot of the stream's buffering, for tests and diagnostics.
    struct BufferStats {
        std::size_t buffered = 0;       // bytes received and not yet handed to the reader
        std::size_t peak_buffered = 0;  // the most `buffered` has been
        std::uint64_t received = 0;     // body bytes taken from the connection so far
        bool paused = false;            // nothing is being read: the transfer waits for the reader
    };
    BufferStats buffer_stats() const;
    // True when next() would complete at once: bytes are buffered or the transfer has ended.
    bool ready() const;
    // From now on the body's time limit is `idle` without a byte while the reader waits, instead
    // of the client's limit on the whole exchange: a stream that keeps sending runs as long as it
    // sends. On the thread that reads the body.
    void set_idle_timeout(std::chrono::seconds idle);

private:
    std::shared_ptr<Transfer> transfer_;
};

struct Response {
    ResponseHead head;
    BodyStream body;
};

struct ClientSettings {
    std::chrono::seconds total_timeout{120};  // from start until the body has been read
    std::chrono::seconds connect_timeout{10};
    std::chrono::seconds idle_timeout{30};    // idle pooled connections are closed after this
    std::chrono::seconds keepalive_idle{15};  // first TCP keep-alive probe
    std::uint64_t max_answer_bytes = std::uint64_t{64} << 20;  // the most read_all gathers
    // Idle keep-alive connections kept across every io_context, each holding a descriptor; the
    // oldest are closed first. 0 keeps none.
    std::size_t max_idle_connections = 1024;
};

class HttpClient {
public:
    // Fails (with the reason as text) when the client cannot be set up, when a time setting
    // is negative or the answer limit is 0. A time limit of 0 s lets no request through in time.
    static std::expected<std::shared_ptr<HttpClient>, std::string> create(ClientSettings s);
    // Destroying the client fails every operation still waiting ("the HTTP client was shut
    // down") and closes its connections; streams that outlive it report a body error. An
    // io_context that is destroyed first does the same to the transfers and connections it
    // watched.
    virtual ~HttpClient() = default;
    // What the destructor does, ahead of it: for an owner whose execution contexts go away
    // while others still hold the client. Idempotent; later sends fail at once.
    virtual void shutdown() {}

    // Sends a POST and completes when the response head has arrived (interim 1xx answers are
    // skipped; a 101 Switching Protocols, which no request asks for, fails the send as an
    // answer that is none), or with a transport error: connect = true for resolve/connect/TLS failures,
    // timeout = true when a time limit ran out, request = true for a URL or header value that
    // cannot be sent (only absolute http and https URLs; header names must be tokens and no
    // name or value may hold a control byte other than tab). A server that closes the
    // connection without answering gives an error with none of the flags set ("Empty reply
    // from server"). The head and body go out in one write with content-length framing; a
    // caller's content-length or transfer-encoding header is dropped, a caller's host or
    // content-type replaces the client's own. Header values are kept as received; bodies are
    // relayed as sent (never decoded).
    virtual boost::asio::awaitable<std::expected<Response, HttpError>> send(OutgoingRequest req) = 0;
};

}  // namespace tollmark::http
