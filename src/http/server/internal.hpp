// Private to the HTTP server: what its listener and its sessions share. A server has one
// io_context per thread; each context's share of the connections (a Home) is served on that
// context's thread from the accept to the end, with the outgoing transfers its requests make.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/server/server.hpp"

namespace tollmark::http {

namespace server_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

inline constexpr auto kTarget = "tollmark::http";

inline constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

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

}  // namespace server_detail

struct HttpServer::Impl {
    using Home = server_detail::Home;
    using tcp = server_detail::tcp;

    std::vector<Route> routes;
    // Taken once per request, so that a request sees one policy however it changes meanwhile.
    // A mutex rather than std::atomic<std::shared_ptr>, whose libstdc++ 12 loads release their
    // internal lock without ordering: ThreadSanitizer reports them against a later store.
    mutable std::mutex policy_mu;
    std::shared_ptr<const AccessPolicy> policy;
    // Counted from the accept to the end of the session, across every context.
    std::atomic<std::uint64_t> open_connections{0};
    // At this many open connections the listener waits for one to close.
    std::uint64_t max_connections = std::numeric_limits<std::uint64_t>::max();
    // Set while the listener waits; the connection that closes next wakes it.
    std::atomic<bool> accept_paused{false};
    // The most connections open at once since the heap was last trimmed.
    std::atomic<std::uint64_t> peak_connections{0};
    // Per context: [0] for `ioc`, then one per worker. Sized by run().
    std::unique_ptr<Home[]> homes;
    std::size_t home_count = 0;
    // Set by drain(): no more accepting, no more keep-alive.
    std::atomic<bool> draining{false};
    // Set once the contexts have stopped: what they still hold is being destroyed.
    std::atomic<bool> stopped{false};
    // Called once nothing is in flight during a drain; `ioc` only.
    std::function<void()> idle;
    // One per further thread. Members are destroyed in reverse order: the contexts go after
    // the counters their connections give back to, and after `ioc`, whose queue may still
    // hold an accept that was to hand its socket to one of them.
    std::vector<std::unique_ptr<boost::asio::io_context>> workers;
    // Accepts, and serves its share of the connections.
    boost::asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    // What the listener waits on while every connection it may have is open (never expires;
    // cancelled to wake it).
    boost::asio::steady_timer accept_wait{ioc};

    Impl(std::vector<Route> r, AccessPolicy p);

    std::shared_ptr<const AccessPolicy> current_policy() const;
    // The route that takes `path`: an exact one first, else the first prefix route.
    const Route* find_route(std::string_view path) const;

    boost::asio::awaitable<void> accept_loop();
    // A connection ended: its place is free, and the listener, if it waits, may go on.
    void release_connection() noexcept;
    boost::asio::awaitable<void> trim_after_bursts();
    // One connection, from its accept to its end, on the context of homes[home].
    boost::asio::awaitable<void> session(tcp::socket socket, std::size_t home);
    // Which context serves the next connection: an index into homes.
    std::size_t pick_home() const;

    std::uint64_t requests_in_flight() const;
    // On `ioc`: calls `idle` when a drain has nothing left in flight.
    void check_idle();

    // The parts of a session (session.cpp).
    class InFlightGuard;
    struct Exchange;
    class Session;
};

}  // namespace tollmark::http
