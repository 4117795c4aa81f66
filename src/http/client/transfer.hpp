// One request of the outgoing client and its connection, from the send to the end of the
// body. A transfer's own state belongs to the coroutine that drives it; the pool's fields are
// touched under the pool's lock. Internal to the client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>

#include "http/client/client.hpp"
#include "http/client/connection.hpp"
#include "http/client/errors.hpp"
#include "http/client/parser.hpp"

namespace tollmark::http {

namespace detail {

class Pool;

// Why a transfer's operations stop, when it is not its own doing.
enum class Abort : std::uint8_t { None, Timeout, ConnectTimeout, Shutdown };

}  // namespace detail

class Transfer {
public:
    Transfer(std::shared_ptr<detail::Pool> p, detail::net::io_context* ctx) : pool(std::move(p)), ioc(ctx) {}
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::shared_ptr<detail::Pool> pool;
    detail::net::io_context* ioc;
    std::unique_ptr<detail::Conn> conn;
    std::optional<detail::tcp::resolver> resolver;  // while a name is being resolved
    std::optional<detail::ResponseParser> parser;
    std::string pending;  // body bytes parsed and not yet handed out
    std::size_t peak_buffered = 0;
    bool request_sent = false;  // the whole request went out: the connection may serve another

    bool ended = false;  // nothing more will come: finished, failed, cancelled or dropped
    std::optional<HttpError> failure;
    bool reading = false;  // a reader is in next() or read_all()
    bool busy = false;     // suspended in an operation of this transfer's connection

    // The pool's: time limits and the lists the pool's timer walks.
    detail::Clock::time_point deadline{};
    // Set once the body is read as a stream: the time limit is then this long without bytes,
    // renewed at every read, instead of the whole exchange's.
    std::optional<detail::Clock::duration> idle_limit;
    long long idle_s = 0;
    detail::Clock::time_point connect_deadline{};
    Transfer* prev = nullptr;
    Transfer* next = nullptr;
    bool listed = false;
    Transfer* cprev = nullptr;
    Transfer* cnext = nullptr;
    bool connecting = false;
    bool active = false;  // a caller waits on it: in send(), next() or read_all()
    std::atomic<detail::Abort> abort{detail::Abort::None};

    // Stops the operation in flight, or closes the connection when none is. On the context's
    // thread, under the pool's lock.
    void interrupt();
    // Ends the transfer with `error` (closing its connection), or normally (handing the
    // connection back when it can serve another request).
    void fail(HttpError error);
    void finish();
    // The reader went away: what is in flight ends with "request cancelled".
    void abandon();

    // What stops the next operation before it starts, if anything: the caller's
    // cancellation, a time limit, shutdown.
    std::optional<HttpError> stopped_before(const detail::net::cancellation_state& cs, detail::Stage stage,
                                            std::string_view shown);
    // Why an operation that ended with `ec` was stopped from outside, if it was.
    std::optional<HttpError> stopped_by(const detail::error_code& ec, detail::Stage stage,
                                        std::string_view shown);

    // One read from the connection into the parser; body bytes go to the parser's sink. Ends
    // the transfer when the body is complete or broken (the error is returned).
    detail::net::awaitable<std::optional<HttpError>> pull(detail::net::cancellation_state cs);
    // Parses what the read buffer holds; an error when the body is malformed.
    std::optional<HttpError> parse_buffered();
};

}  // namespace tollmark::http
