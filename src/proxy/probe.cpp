#include "proxy/probe.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace tollmark {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {
constexpr auto kTarget = "tollmark::server::probe";
constexpr auto kDeadline = std::chrono::seconds(5);
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// host and port of "host:port" / "[v6]:port"
std::pair<std::string, std::string> split_host_port(std::string_view address) {
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close != std::string_view::npos) {
            std::string_view rest = address.substr(close + 1);
            if (rest.starts_with(":")) rest.remove_prefix(1);
            return {std::string(address.substr(1, close - 1)), std::string(rest)};
        }
    }
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return {std::string(address), ""};
    return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// The outcome text, or nullopt when a connection was opened. Connect attempts stop at
// `deadline`; name resolution cannot be interrupted, so the caller's timer reports a slow one.
net::awaitable<std::optional<std::string>> try_connect(std::string address,
                                                       net::steady_timer::time_point deadline) {
    auto exec = co_await net::this_coro::executor;
    auto [host, port] = split_host_port(address);
    // The resolver does its blocking lookups on a thread of its own, never on a worker.
    tcp::resolver resolver(exec);
    auto [rec, results] = co_await resolver.async_resolve(host, port, tuple_awaitable);
    if (rec) co_return rec.message();
    std::string last = "could not resolve to any address";
    for (const auto& entry : results) {
        if (net::steady_timer::clock_type::now() >= deadline) break;
        tcp::socket socket(exec);
        net::steady_timer limit(exec, deadline);
        auto r = co_await (socket.async_connect(entry.endpoint(), tuple_awaitable) ||
                           limit.async_wait(tuple_awaitable));
        if (r.index() == 1) break;
        auto [cec] = std::get<0>(r);
        if (!cec) {
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return std::nullopt;
        }
        last = cec.message();
    }
    co_return last;
}

// The probes running, by address, with how many failures wait for each one's result. A
// failure of an address that is being probed joins that probe instead of starting another:
// during an outage, a host already in trouble gets one probe connection at a time, however
// many requests fail.
std::mutex g_running_mu;
std::unordered_map<std::string, std::size_t> g_running;
std::atomic<bool> g_held{false};

// True when the caller is the first failure of `address`: it starts the probe.
bool join_or_start(const std::string& address) {
    std::lock_guard lock(g_running_mu);
    return ++g_running[address] == 1;
}

// Ends the probe of `address`: how many failures were waiting for it.
std::size_t finish(const std::string& address) {
    std::lock_guard lock(g_running_mu);
    auto it = g_running.find(address);
    if (it == g_running.end()) return 0;
    const std::size_t waiting = it->second;
    g_running.erase(it);
    return waiting;
}

// One outcome per probe, from whichever of its two tasks gets there first. When both tasks
// are dropped unfinished (their io_context went away), the address is free to be probed again.
struct ProbeOnce {
    explicit ProbeOnce(std::string a) : address(std::move(a)) {}
    ~ProbeOnce() {
        if (!reported.load()) finish(address);
    }
    // How many lines to log, once; 0 for the task that came second.
    std::size_t claim() { return reported.exchange(true) ? 0 : finish(address); }

    const std::string address;
    std::atomic<bool> reported{false};
};

net::awaitable<void> report_outcome(std::string address, net::steady_timer::time_point deadline,
                                    std::shared_ptr<ProbeOnce> once) {
    while (g_held.load()) {
        net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(tuple_awaitable);
    }
    auto outcome = co_await try_connect(address, deadline);
    // Each failure that waited for this result logs its line, as if it had probed itself.
    for (std::size_t n = once->claim(); n > 0; --n) {
        if (outcome) {
            TM_ERROR(kTarget, "TCP probe {} \u2192 unreachable: {}", address, *outcome);
        } else {
            TM_INFO(kTarget, "TCP probe {} \u2192 reachable", address);
        }
    }
}

net::awaitable<void> report_timeout(std::string address, net::steady_timer::time_point deadline,
                                    std::shared_ptr<ProbeOnce> once) {
    net::steady_timer t(co_await net::this_coro::executor, deadline);
    co_await t.async_wait(tuple_awaitable);
    for (std::size_t n = once->claim(); n > 0; --n)
        TM_ERROR(kTarget, "TCP probe {} \u2192 timed out (5s)", address);
}
}  // namespace

std::string probe_address(std::string_view url) {
    std::string_view default_port = "443";
    // As the caller always did: strip the schemes, repeated or not.
    for (;;) {
        if (url.starts_with("https://")) {
            url.remove_prefix(8);
            default_port = "443";
        } else if (url.starts_with("http://")) {
            url.remove_prefix(7);
            default_port = "80";
        } else {
            break;
        }
    }
    std::string_view authority = url.substr(0, url.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    bool has_port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        has_port =
            close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':';
    } else {
        has_port = authority.find(':') != std::string_view::npos;
    }
    if (has_port) return std::string(authority);
    return std::string(authority) + ":" + std::string(default_port);
}

void probe_upstream(const net::any_io_executor& exec, std::string address) {
    if (!join_or_start(address)) return;
    auto deadline = net::steady_timer::clock_type::now() + kDeadline;
    auto once = std::make_shared<ProbeOnce>(address);
    net::co_spawn(exec, report_timeout(address, deadline, once), net::detached);
    net::co_spawn(exec, report_outcome(std::move(address), deadline, once), net::detached);
}

void probe_at_startup(const net::any_io_executor& exec, std::string label, std::string address) {
    // As with the failure probes, the answer and the deadline race in two tasks: a slow name
    // lookup cannot be interrupted, so the timer's task reports it and the lookup's task, when
    // it ends, finds the line already written.
    struct Check {
        std::string label;
        std::string address;
        std::atomic<bool> reported{false};
        bool claim() { return !reported.exchange(true); }
    };
    auto check = std::make_shared<Check>();
    check->label = std::move(label);
    check->address = std::move(address);
    const auto deadline = net::steady_timer::clock_type::now() + kDeadline;
    auto answer = [](std::shared_ptr<Check> c, net::steady_timer::time_point until) -> net::awaitable<void> {
        auto outcome = co_await try_connect(c->address, until);
        if (!c->claim()) co_return;
        if (outcome) {
            TM_WARN(kTarget, "{} {} \u2192 unreachable: {}", c->label, c->address, *outcome);
        } else {
            TM_INFO(kTarget, "{} {} \u2192 reachable", c->label, c->address);
        }
    };
    auto timeout = [](std::shared_ptr<Check> c, net::steady_timer::time_point until) -> net::awaitable<void> {
        net::steady_timer t(co_await net::this_coro::executor, until);
        co_await t.async_wait(tuple_awaitable);
        if (c->claim()) TM_WARN(kTarget, "{} {} \u2192 no answer within 5s", c->label, c->address);
    };
    net::co_spawn(exec, timeout(check, deadline), net::detached);
    net::co_spawn(exec, answer(std::move(check), deadline), net::detached);
}

void hold_probes_for_testing(bool held) { g_held.store(held); }

}  // namespace tollmark
