// Private to the HTTP server: one connection's session, and what it needs of the server that
// accepted the connection. The session knows that server only as a SessionHost: the listener is
// one, and a test drives a session with one of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/server/io.hpp"
#include "http/server/server.hpp"

namespace tollmark::http::server_detail {

// A request in flight, listed on its connection's thread so that a stop can end it.
struct ActiveRequest {
    ActiveRequest* prev = this;
    ActiveRequest* next = this;
    beast::tcp_stream* stream = nullptr;
    // Once read: what the request was, for the line that tells it was ended. Copies, because
    // the handler takes the request itself.
    std::string method;
    std::string path;
    bool read = false;
    std::chrono::steady_clock::time_point since;
    bool streaming = false;
    bool cut = false;  // ended by cut_in_flight
};

// One io_context's share of the connections. Each is written by its own thread only, so that
// counting costs no cache line shared between threads.
struct alignas(64) Home {
    net::io_context* ctx = nullptr;
    std::atomic<std::uint64_t> open{0};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> streams{0};
    ActiveRequest active;  // the head of a ring of the requests in flight
};

// What a session asks of the server whose connection it serves. Called on the session's
// thread; the server answers for any number of sessions on any number of threads.
class SessionHost {
public:
    SessionHost() = default;
    SessionHost(const SessionHost&) = delete;
    SessionHost& operator=(const SessionHost&) = delete;
    virtual ~SessionHost() = default;

    // The routes served, the same for the server's whole life.
    virtual const std::vector<Route>& routes() const = 0;
    // The access policy of the moment. A session takes it once per request, so that a request
    // sees one policy however it changes meanwhile.
    virtual std::shared_ptr<const AccessPolicy> current_policy() const = 0;
    // A graceful stop has begun: every answer from now on closes its connection.
    virtual bool draining() const = 0;
    // A request has left flight, its home's count already lowered: a drain may be waiting
    // for that.
    virtual void request_done() noexcept = 0;
    // A session has ended, its socket closed and its home's `open` already lowered: the place
    // it held is free.
    virtual void connection_closed() noexcept = 0;
};

// The route that takes `path`: an exact one first, else the first prefix route whose path
// `path` extends.
const Route* find_route(const std::vector<Route>& routes, std::string_view path);

// Serves one connection, from its accept to its end, on the context of `*home`. The accept
// counted it in `home->open`; the session gives that back as it ends. `*host` and `*home`
// outlive the session.
net::awaitable<void> serve_connection(SessionHost* host, Home* home, tcp::socket socket);

}  // namespace tollmark::http::server_detail
