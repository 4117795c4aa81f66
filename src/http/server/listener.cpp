// The listener: the accept loop with its connection limit, the threads and their io_contexts,
// the graceful drain and the stop. Each thread runs an io_context of its own and keeps the
// connections it was given, with their outgoing transfers, to the end: nothing a request does
// is handed between threads. The accepting thread serves a new connection itself unless it
// already holds several more than another thread: handing a connection over costs a wake-up of
// the other thread, which light use should not pay.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "http/server/internal.hpp"
#include "log/log.hpp"
#include "util/memory.hpp"

namespace tollmark::http {

using namespace server_detail;

namespace {

// The process's resident memory in bytes, 0 when it cannot be read.
std::uint64_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long pages = 0;
    unsigned long long resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &pages, &resident);
    std::fclose(f);
    if (n != 2) return 0;
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// How long the listener rests after a failed accept (out of descriptors, mostly), and how often
// the listener's warnings may be logged.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kListenerWarningEvery = std::chrono::seconds(60);
// How often the heap is checked for a finished burst, and how many connections a burst is.
constexpr auto kTrimCheck = std::chrono::seconds(2);
constexpr std::uint64_t kTrimAfterClosed = 64;
constexpr std::uint64_t kTrimAfterGrowth = 16u << 20;
// How many more open connections the accepting thread may hold than the least busy other one
// before new connections go to that one.
constexpr std::uint64_t kSpread = 4;

// A warning that repeats under load is logged once per period; the times it was held back
// are counted and named in the next one that is logged.
class Throttled {
public:
    explicit Throttled(std::chrono::steady_clock::duration period) : period_(period) {}
    // Whether to log now; `held` is then how many were held back since the last one.
    bool due(std::uint64_t& held) {
        const auto now = std::chrono::steady_clock::now();
        if (logged_ && now - last_ < period_) {
            ++held_;
            return false;
        }
        logged_ = true;
        last_ = now;
        held = std::exchange(held_, 0);
        return true;
    }

private:
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point last_{};
    bool logged_ = false;
    std::uint64_t held_ = 0;
};

std::string held_back(std::uint64_t n) {
    return n == 0 ? std::string() : fmt::format(" ({} more since the last warning)", n);
}

// How a session's coroutine ended: only an exception is worth a line.
void session_ended(const std::exception_ptr& e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        TM_DEBUG(kTarget, "connection ended: {}", ex.what());
    } catch (...) {  // NOLINT(bugprone-empty-catch): sessions throw std exceptions only
    }
}

}  // namespace

HttpServer::Impl::Impl(std::vector<Route> r, AccessPolicy p)
    : route_table(std::move(r)), policy(std::make_shared<const AccessPolicy>(std::move(p))) {}

std::shared_ptr<const AccessPolicy> HttpServer::Impl::current_policy() const {
    MutexLock lock(policy_mu);
    return policy;
}

void HttpServer::Impl::request_done() noexcept {
    // Read after the count went down: either this sees the drain, or the drain sees the count.
    if (!drain_begun.load() || stopped.load()) return;
    try {
        net::post(ioc, [this] { check_idle(); });
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the drain ends at its grace limit
    }
}

void HttpServer::Impl::connection_closed() noexcept {
    --open_connections;
    if (accept_paused.exchange(false) && !stopped.load()) {
        try {
            net::post(ioc, [this] { accept_wait.cancel(); });
        } catch (...) {
            // No memory for the wake-up: the listener waits on, and the next connection that
            // closes wakes it.
            accept_paused.store(true);
        }
    }
}

std::uint64_t HttpServer::Impl::requests_in_flight() const {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < home_count; ++i) n += homes[i].requests.load();
    return n;
}

void HttpServer::Impl::check_idle() {
    if (!idle || requests_in_flight() != 0) return;
    auto call = std::move(idle);
    idle = nullptr;
    call();
}

std::size_t HttpServer::Impl::pick_home() const {
    if (workers.empty()) return 0;
    std::size_t least = 1;
    for (std::size_t i = 2; i <= workers.size(); ++i)
        if (homes[i].open.load() < homes[least].open.load()) least = i;
    return homes[0].open.load() > homes[least].open.load() + kSpread ? least : 0;
}

net::awaitable<void> HttpServer::Impl::accept_loop() {
    Throttled limit_warning(kListenerWarningEvery);
    Throttled error_warning(kListenerWarningEvery);
    for (;;) {
        if (open_connections.load() >= max_connections) {
            // New connections wait in the kernel's backlog until one of these closes; the flag
            // goes up before the count is read again, so that a close in between is not missed.
            accept_paused.store(true);
            if (open_connections.load() >= max_connections) {
                if (std::uint64_t held = 0; limit_warning.due(held)) {
                    TM_WARN(kTarget,
                            "{} connections open, the most server.max_connections allows: new connections "
                            "wait until one closes{}",
                            max_connections, held_back(held));
                }
                accept_wait.expires_at(net::steady_timer::time_point::max());
                co_await accept_wait.async_wait(tuple_awaitable);
                if (!acceptor.is_open()) co_return;
                continue;
            }
            accept_paused.store(false);
        }
        // A connection stays on the context it is accepted into.
        const std::size_t pick = pick_home();
        net::io_context& home = pick == 0 ? ioc : *workers[pick - 1];
        auto [ec, socket] = co_await acceptor.async_accept(home, tuple_awaitable);
        if (ec) {
            // Closed by a drain (or aborted on the way out).
            if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
            // Out of descriptors and similar: the connection stays in the backlog. Back off
            // briefly instead of spinning, and say so once a minute at most.
            if (std::uint64_t held = 0; error_warning.due(held)) {
                TM_WARN(kTarget, "accept failed: {}; new connections wait{}", ec.message(), held_back(held));
            }
            net::steady_timer t(ioc, kAcceptRetry);
            co_await t.async_wait(tuple_awaitable);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto exec = socket.get_executor();
        // Counted here, before the next choice is made; the session gives it back.
        ++homes[pick].open;
        {
            const std::uint64_t now = ++open_connections;
            std::uint64_t peak = peak_connections.load();
            while (now > peak && !peak_connections.compare_exchange_weak(peak, now)) {}
        }
        net::co_spawn(exec, serve_connection(this, &homes[pick], std::move(socket)), session_ended);
    }
}

// The allocator keeps what a burst of connections freed (each relayed stream holds some tens of
// KiB), and mimalloc what large answers freed, until the thread that freed it allocates again:
// on a proxy that has gone quiet, for good. Once a burst is over, or the process has grown by
// kTrimAfterGrowth since the last look while nothing is in flight, hand the free pages back.
net::awaitable<void> HttpServer::Impl::trim_after_bursts() {
    net::steady_timer timer(ioc);
    std::uint64_t rss_mark = resident_bytes();
    for (;;) {
        timer.expires_after(kTrimCheck);
        auto [ec] = co_await timer.async_wait(tuple_awaitable);
        if (ec) co_return;
        const std::uint64_t open = open_connections.load();
        const std::uint64_t rss = resident_bytes();
        const bool burst_over = peak_connections.load() >= open + kTrimAfterClosed;
        const bool grown_idle = rss > rss_mark + kTrimAfterGrowth && requests_in_flight() == 0;
        if (burst_over || grown_idle) {
            peak_connections.store(open);
            release_free_memory();
            for (auto& w : workers) net::post(*w, [] { release_free_memory(); });
        }
        // The mark follows the process down, and up only when it was trimmed (next round).
        if (burst_over || grown_idle || rss < rss_mark) rss_mark = rss;
    }
}

HttpServer::HttpServer(std::vector<Route> routes, AccessPolicy policy)
    : impl_(std::make_unique<Impl>(std::move(routes), std::move(policy))) {}

HttpServer::~HttpServer() = default;

void HttpServer::set_policy(AccessPolicy policy) {
    std::shared_ptr<const AccessPolicy> next = std::make_shared<const AccessPolicy>(std::move(policy));
    MutexLock lock(impl_->policy_mu);
    impl_->policy.swap(next);
}

net::any_io_executor HttpServer::executor() const { return impl_->ioc.get_executor(); }

void HttpServer::set_max_connections(std::uint64_t n) {
    impl_->max_connections = std::max<std::uint64_t>(n, 1);
}

void HttpServer::drain(std::function<void()> idle) {
    Impl& s = *impl_;
    s.drain_begun.store(true);
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_wait.cancel();
    s.idle = std::move(idle);
    s.check_idle();
}

void HttpServer::cut_in_flight() {
    Impl& s = *impl_;
    for (std::size_t i = 0; i < s.home_count; ++i) {
        Home& home = s.homes[i];
        net::post(*home.ctx, [&home] {
            for (ActiveRequest* r = home.active.next; r != &home.active; r = r->next) {
                r->cut = true;
                // Reads then see the end of the connection and writes fail, whatever the
                // request is doing; what waits on the socket now wakes up.
                beast::error_code ignored;
                r->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
                r->stream->socket().cancel(ignored);
            }
        });
    }
}

InFlight HttpServer::in_flight() const {
    InFlight f;
    for (std::size_t i = 0; i < impl_->home_count; ++i) {
        f.requests += impl_->homes[i].requests.load();
        f.streams += impl_->homes[i].streams.load();
    }
    return f;
}

std::expected<void, IoError> HttpServer::bind(const SocketAddress& addr) {
    net::ip::address ip;
    if (addr.v6) {
        net::ip::address_v6::bytes_type b;
        std::copy(std::begin(addr.bytes), std::end(addr.bytes), b.begin());
        ip = net::ip::address_v6(b);
    } else {
        net::ip::address_v4::bytes_type b;
        std::copy(addr.bytes, addr.bytes + 4, b.begin());
        ip = net::ip::address_v4(b);
    }
    tcp::endpoint ep(ip, addr.port);
    beast::error_code ec;
    auto fail = [&]() { return std::unexpected(IoError::from_errno(ec.value())); };
    impl_->acceptor.open(ep.protocol(), ec);
    if (ec) return fail();
    impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (addr.v6) impl_->acceptor.set_option(net::ip::v6_only(true), ec);
    impl_->acceptor.bind(ep, ec);
    if (ec) return fail();
    impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail();
    return {};
}

std::uint16_t HttpServer::port() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::expected<void, IoError> HttpServer::run(unsigned threads) {
    using Guard = net::executor_work_guard<net::io_context::executor_type>;
    std::vector<Guard> idle_guards;
    impl_->home_count = std::max(threads, 1u);
    impl_->homes = std::make_unique<Home[]>(impl_->home_count);
    impl_->homes[0].ctx = &impl_->ioc;
    for (unsigned i = 1; i < threads; ++i) {
        impl_->workers.push_back(std::make_unique<net::io_context>(1));
        impl_->homes[i].ctx = impl_->workers.back().get();
        // A worker without connections must wait for them, not return.
        idle_guards.push_back(net::make_work_guard(*impl_->workers.back()));
        // A context sets up its event loop (epoll and its wake-up descriptors) when it gets its
        // first socket: now, while descriptors are there. Set up by the first connection handed
        // to it at a moment the process has none to spare, it would throw out of the accepting
        // thread's loop and end the server.
        tcp::socket first(*impl_->workers.back());
    }
    net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
    net::co_spawn(impl_->ioc, impl_->trim_after_bursts(), net::detached);
    std::vector<std::thread> pool;
    for (auto& w : impl_->workers) pool.emplace_back([&ctx = *w] { ctx.run(); });
    impl_->ioc.run();
    // Stopping the accepting context stops the server.
    for (auto& w : impl_->workers) w->stop();
    for (auto& t : pool) t.join();
    impl_->stopped.store(true);
    return {};
}

void HttpServer::stop() { impl_->ioc.stop(); }

}  // namespace tollmark::http
