// The outgoing client's pools: one per io_context a client is used on. A pool holds the idle
// connections, the transfers in flight and one timer for all their time limits (every transfer
// of a client has the same limits, so the oldest transfer's deadline is always the next one).
// Pools are locked for the few moments they are touched. Internal to the client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/client/client.hpp"
#include "http/client/connection.hpp"
#include "http/client/proxy.hpp"
#include "http/client/tls.hpp"

namespace tollmark::http::detail {

struct Limits {
    std::uint64_t answer = 0;    // the most read_all gathers
    std::size_t idle_total = 0;  // idle connections kept across every pool of a client
    Clock::duration total{};
    Clock::duration connect{};
    Clock::duration idle{};
    int keepalive_s = 15;
    long long total_s = 0;
    long long connect_s = 0;
};

// What a client shares with its pools, which may outlive it.
struct Shared {
    Shared(Limits l, ProxySettings p) : limits(l), proxies(std::move(p)) {}
    const Limits limits;
    const ProxySettings proxies;
    TlsContext tls;
    // Idle connections in every pool: each holds a descriptor, and descriptors are counted.
    std::atomic<std::size_t> idle{0};
};

// The io_context behind a coroutine's executor: the context itself or a strand of it.
net::io_context* io_context_of(const net::any_io_executor& ex);

class Pool;

// Stops the pools of an io_context when the context shuts down, so that no socket or timer
// outlives the reactor it belongs to, whichever of client and context goes first.
class PoolRegistry final : public net::execution_context::service {
public:
    static inline net::execution_context::id id;
    explicit PoolRegistry(net::execution_context& ctx) : net::execution_context::service(ctx) {}
    void add(const std::shared_ptr<Pool>& p);

private:
    void shutdown() override;
    std::mutex mu_;
    std::vector<std::weak_ptr<Pool>> pools_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    Pool(net::io_context& ioc, std::shared_ptr<Shared> shared);
    ~Pool();

    const Limits& limits() const { return limits_; }
    Shared& shared() { return *shared_; }

    // Starts the transfer's time limit; false once the pool is stopped.
    bool begin(Transfer& t);
    void end(Transfer& t);
    // Whether a caller waits on the transfer. The time limits of a transfer nobody waits on
    // (a body not being read) are checked when it is read again: the timer is not kept set
    // for it, so that a context with nothing else to do can run out of work.
    void set_active(Transfer& t, bool on);
    void connecting(Transfer& t, bool on);
    // Moves the transfer's time limit to `due` (a stream's idle limit, renewed at each read).
    void refresh(Transfer& t, Clock::time_point due);

    // The most recently used idle connection for `key` that has not been idle too long and on
    // which nothing arrived while it was idle; the others it meets are closed.
    std::unique_ptr<Conn> take(const Key& key);
    // Keeps the connection for a later request, unless every pool together holds as many idle
    // ones as the client keeps: then this pool's oldest goes instead, or, when it has none,
    // this one.
    void give_back(std::unique_ptr<Conn> c);
    // Closes every idle connection of this pool, for descriptors that a new connection needs;
    // how many were closed.
    std::size_t shed_idle();

    // Later sends fail at once; what is in flight fails with "the HTTP client was shut down".
    // From any thread.
    void stop() noexcept;
    bool stopped();

    // On the context's thread, or while the context shuts down (`context_going`: then every
    // socket and the timer are destroyed, since the context's reactor is about to go).
    void stop_here(bool context_going);

private:
    // Under the lock: drops idle_[first, last), counted out of the shared total.
    void drop_idle(std::size_t first, std::size_t last);
    void unlink(Transfer& t);
    void unlink_connecting(Transfer& t);

    // Keeps the timer set for the earliest deadline, and unset when there is none: a wait
    // pending with nothing to do would keep the io_context from running out of work.
    void arm() noexcept;
    void due(std::uint64_t gen);

    std::mutex mu_;
    net::io_context* ioc_;
    std::shared_ptr<Shared> shared_;
    const Limits& limits_;
    bool stopped_ = false;
    std::vector<std::unique_ptr<Conn>> idle_;  // oldest first
    // Transfers in flight, oldest first (by total deadline), and those still connecting.
    Transfer* head_ = nullptr;
    Transfer* tail_ = nullptr;
    std::size_t active_count_ = 0;
    Transfer* chead_ = nullptr;
    Transfer* ctail_ = nullptr;
    std::optional<net::steady_timer> timer_;
    bool armed_ = false;
    Clock::time_point armed_at_{};
    std::uint64_t generation_ = 0;
};

// The client's pools, one per io_context it has been used on.
class Pools {
public:
    Pools(Limits limits, ProxySettings proxies);
    ~Pools();
    const Shared& shared() const { return *shared_; }

    // Null after shutdown.
    std::shared_ptr<Pool> get(net::io_context& ctx);
    void stop_all();

private:
    std::mutex mu_;
    std::shared_ptr<Shared> shared_;
    bool stopped_ = false;
    std::vector<std::pair<net::io_context*, std::shared_ptr<Pool>>> pools_;
};

}  // namespace tollmark::http::detail
