// Private to the HTTP server: the listener's state. A server has one io_context per thread;
// each context's share of the connections (a Home) is served on that context's thread from the
// accept to the end, with the outgoing transfers its requests make. The sessions see this state
// only as their SessionHost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/server/server.hpp"
#include "http/server/session.hpp"
#include "util/mutex.hpp"

namespace tollmark::http {

struct HttpServer::Impl final : server_detail::SessionHost {
    using Home = server_detail::Home;
    using tcp = server_detail::tcp;

    std::vector<Route> route_table;
    // Taken once per request, so that a request sees one policy however it changes meanwhile.
    // A mutex rather than std::atomic<std::shared_ptr>, whose libstdc++ 12 loads release their
    // internal lock without ordering: ThreadSanitizer reports them against a later store.
    mutable Mutex policy_mu;
    std::shared_ptr<const AccessPolicy> policy TM_GUARDED_BY(policy_mu);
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
    std::atomic<bool> drain_begun{false};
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

    // What the sessions ask of the listener.
    const std::vector<Route>& routes() const override { return route_table; }
    std::shared_ptr<const AccessPolicy> current_policy() const override;
    bool draining() const override { return drain_begun.load(std::memory_order_relaxed); }
    void request_done() noexcept override;
    // A connection ended: its place is free, and the listener, if it waits, may go on.
    void connection_closed() noexcept override;

    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> trim_after_bursts();
    // Which context serves the next connection: an index into homes.
    std::size_t pick_home() const;

    std::uint64_t requests_in_flight() const;
    // On `ioc`: calls `idle` when a drain has nothing left in flight.
    void check_idle();
};

}  // namespace tollmark::http
