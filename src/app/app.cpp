#include "app/app.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounting/metrics.hpp"
#include "app/route_table.hpp"
#include "app/startup.hpp"
#include "config/keys.hpp"
#include "log/log.hpp"
#include "usage/report.hpp"
#include "util/clock.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {
constexpr auto kTarget = "tollmark::server";
// How long requests ended at the grace limit get to wind down before nothing more is waited for.
constexpr auto kAfterCut = std::chrono::seconds(5);

std::string signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return fmt::format("signal {}", signal);
    }
}

std::string describe(const http::InFlight& f) {
    if (f.requests == 0) return "nothing in flight";
    return fmt::format("{} request{} in flight ({} streaming)", f.requests, f.requests == 1 ? "" : "s",
                       f.streams);
}

bool open_to_any_origin_with_keys(const Config& config) {
    const auto& server = config.server;
    const bool any_origin =
        server.cors_allowed_origins &&
        std::ranges::find(*server.cors_allowed_origins, "*") != server.cors_allowed_origins->end();
    const bool keyed =
        std::ranges::any_of(config.upstreams, [](const auto& u) { return u.api_key.has_value(); });
    return any_origin && keyed;
}

void warn_open_to_any_origin() {
    TM_WARN(kTarget,
            "server.cors_allowed_origins allows any origin while upstream API keys are "
            "configured: any web page open in your browser can use those keys through this "
            "proxy");
}
}  // namespace

// Everything here but `reloads` is touched on the accepting thread only.
struct Server::Lifecycle {
    explicit Lifecycle(const net::any_io_executor& exec) : signals(exec), grace(exec) {}

    net::signal_set signals;
    net::steady_timer grace;
    // Reloads read files: never on a thread that serves connections.
    net::thread_pool reloads{1};
    bool draining = false;
    bool finished = false;
    int forced_by = 0;
    std::uint64_t grace_secs = 0;
    std::uint64_t cut = 0;  // requests ended at the grace limit
    std::chrono::steady_clock::time_point since;
};

std::expected<http::SocketAddress, Error> bind_address(const ServerConfig& server) {
    auto addr = http::parse_socket_address(server.bind);
    if (!addr) {
        return std::unexpected(
            Error::config(ConfigError::validation(fmt::format("Invalid bind address: {}", addr.error()))));
    }
    return *addr;
}

std::expected<Server, Error> Server::create(Config config) {
    auto addr = bind_address(config.server);
    if (!addr) return std::unexpected(std::move(addr.error()));

    http::ClientSettings settings;
    settings.total_timeout = saturating_seconds(config.server.upstream_timeout_secs);
    settings.connect_timeout = std::chrono::seconds(10);
    settings.idle_timeout = std::chrono::seconds(30);
    settings.keepalive_idle = std::chrono::seconds(15);
    settings.max_answer_bytes = config.server.max_answer_bytes;
    settings.max_idle_connections = static_cast<std::size_t>(idle_connection_limit(descriptor_limit()));
    auto client = http::HttpClient::create(settings);
    if (!client) return std::unexpected(Error::config(ConfigError::validation(client.error())));

    Server s;
    s.addr_ = *addr;
    std::shared_ptr<usage::Ledger> ledger;
    if (config.usage.ledger_enabled) {
        usage::Ledger::Options opts;
        opts.path = config.usage.ledger.value_or(usage::default_path());
        opts.retention_days = config.usage.retention_days;
        ledger = std::make_shared<usage::Ledger>(std::move(opts));
        if (ledger->usable()) TM_INFO(kTarget, "Usage ledger: {}", ledger->path());
    }
    auto metrics = std::make_shared<Metrics>(config);
    auto prices = price_table(config);
    if (!prices) return std::unexpected(std::move(prices.error()));
    auto budgets = start_budgets(config, ledger.get());
    s.state_ = std::make_shared<AppState>(AppState{.config = std::move(config),
                                                   .http_client = std::move(*client),
                                                   .stats = std::make_shared<StatsBook>(),
                                                   .ledger = std::move(ledger),
                                                   .metrics = std::move(metrics),
                                                   .prices = std::move(*prices),
                                                   .budgets = std::move(budgets)});
    return s;
}

std::shared_ptr<accounting::Budgets> start_budgets(const Config& config, usage::Ledger* ledger) {
    const std::int64_t now = clock::wall_ms();
    usage::SpendSoFar spent;
    if (ledger && ledger->usable()) {
        // Rows still queued count too.
        ledger->flush(std::chrono::seconds(2));
        usage::ReadConnection db(ledger->path());
        if (auto read = accounting::ledger_spend(db, now)) {
            spent = std::move(*read);
        } else {
            TM_WARN(kTarget, "Budgets start from zero: the ledger's spend could not be read ({})",
                    read.error());
        }
    }
    return std::make_shared<accounting::Budgets>(config, spent, now);
}

std::uint64_t idle_connection_limit(std::uint64_t nofile) {
    const std::uint64_t spare = nofile > kReservedDescriptors ? nofile - kReservedDescriptors : 0;
    return std::clamp<std::uint64_t>(spare / 4, 1, 1024);
}

std::uint64_t connection_limit(const ServerConfig& server, std::uint64_t nofile) {
    if (server.max_connections) return std::max<std::uint64_t>(*server.max_connections, 1);
    std::uint64_t spare = nofile > kReservedDescriptors ? nofile - kReservedDescriptors : 0;
    const std::uint64_t idle = idle_connection_limit(nofile);
    spare = spare > idle ? spare - idle : 0;
    return std::max<std::uint64_t>(spare / 2, 1);
}

std::uint64_t descriptor_limit() {
    rlimit lim{};
    // No limit known, or none at all: as many as the kernel lets a process open by default.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return lim.rlim_cur;
}

http::AccessPolicy access_policy(const ServerConfig& server, const http::SocketAddress& addr) {
    http::AccessPolicy p;
    if (server.cors_allowed_origins) {
        for (const auto& o : *server.cors_allowed_origins) {
            if (o == "*") {
                p.any_origin = true;
            } else {
                p.extra_origins.push_back(o);
            }
        }
    }
    p.bind_host = addr.host_text();
    if (server.allowed_hosts) {
        p.check_host = true;
        for (const auto& h : *server.allowed_hosts) {
            if (h == "*") p.check_host = false;
            p.extra_hosts.push_back(h);
        }
    } else {
        p.check_host = addr.is_loopback();
    }
    return p;
}

std::expected<std::uint16_t, Error> Server::bind(unsigned threads) {
    threads_ = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    // The handlers' copy: reloads replace it, `state()` keeps showing what start-up built.
    auto shared = std::make_shared<AppState>(*state_);
    live_ = std::make_shared<LiveState>(shared);
    http_ =
        std::make_unique<http::HttpServer>(build_routes(live_), access_policy(shared->config.server, addr_));
    const std::uint64_t nofile = descriptor_limit();
    const std::uint64_t max_connections = connection_limit(shared->config.server, nofile);
    http_->set_max_connections(max_connections);
    if (shared->config.server.max_connections) {
        TM_DEBUG(kTarget, "At most {} client connections open at once (server.max_connections)",
                 max_connections);
    } else {
        TM_DEBUG(kTarget,
                 "At most {} client connections open at once, and {} idle upstream connections kept (from "
                 "the descriptor limit of {})",
                 max_connections, idle_connection_limit(nofile), nofile);
    }
    life_ = std::make_unique<Lifecycle>(http_->executor());
    // Signals are taken from before the port opens: one sent as soon as a connection is
    // accepted waits in the set for serve() instead of ending the process unflushed.
    if (reload_source_) {
        boost::system::error_code ignored;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) life_->signals.add(sig, ignored);
    }
    if (open_to_any_origin_with_keys(shared->config)) warn_open_to_any_origin();
    TM_INFO(kTarget, "Starting TOLLMARK proxy server on {}", addr_.text());
    auto bound = http_->bind(addr_);
    if (!bound) return std::unexpected(Error::io(std::move(bound.error())));
    return http_->port();
}

std::expected<ServeEnd, Error> Server::serve() {
    if (reload_source_) net::co_spawn(http_->executor(), watch_signals(), net::detached);
    auto r = http_->run(threads_);
    // A reload under way finishes before the server's state goes. The signal set stays until
    // the server is destroyed: signals that come meanwhile are taken and dropped.
    life_->reloads.join();
    // A ledger read still under way answers into its request's io_context, which must outlive
    // it: the reader ends here, while the io_contexts are still there.
    if (state_->ledger) state_->ledger->stop_reading();
    if (!r) {
        return std::unexpected(
            Error::io(IoError::custom("Other", fmt::format("Server error: {}", r.error().display()))));
    }
    return ServeEnd{life_->forced_by};
}

std::expected<ServeEnd, Error> Server::run() {
    auto b = bind();
    if (!b) return std::unexpected(std::move(b.error()));
    // What the user needs to know once the port is open; tests that bind and serve themselves
    // leave it out, along with its reachability checks.
    log_startup_summary(state_->config, addr_, *b, http_->executor());
    return serve();
}

Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

// The members, the io_context among them, are destroyed after this body has run.
Server::~Server() {
    if (live_) {
        if (auto s = live_->get(); s && s->http_client) s->http_client->shutdown();
    }
}

void Server::stop() {
    if (http_) http_->stop();
}

void Server::handle_signals(ReloadSource source) { reload_source_ = std::move(source); }

net::awaitable<void> Server::watch_signals() {
    for (;;) {
        auto [ec, sig] = co_await life_->signals.async_wait(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        if (sig != SIGHUP) {
            on_stop_signal(sig);
        } else if (life_->draining) {
            TM_INFO(kTarget, "SIGHUP received while shutting down: configuration not reloaded");
        } else {
            net::post(life_->reloads, [this, source = *reload_source_] { reload(source); });
        }
    }
}

void Server::shutdown(int signal) {
    if (!http_) return;
    net::post(http_->executor(), [this, signal] { on_stop_signal(signal); });
}

void Server::on_stop_signal(int signal) {
    Lifecycle& life = *life_;
    if (life.finished || life.forced_by != 0) return;
    if (life.draining) {
        // The second signal: whoever sent it does not want to wait.
        life.forced_by = signal;
        life.grace.cancel();
        state_->cut_by_drain->store(true);
        TM_WARN(kTarget, "{} received while shutting down: stopping now, ending {}", signal_name(signal),
                describe(http_->in_flight()));
        http_->stop();
        return;
    }
    life.draining = true;
    life.since = std::chrono::steady_clock::now();
    life.grace_secs = live_->get()->config.server.shutdown_grace_secs;
    const auto f = http_->in_flight();
    if (f.requests == 0) {
        TM_INFO(kTarget, "{} received: shutting down, nothing in flight", signal_name(signal));
    } else {
        TM_INFO(kTarget,
                "{} received: shutting down. No new connections; waiting up to {}s for {}; a second "
                "signal stops at once",
                signal_name(signal), life.grace_secs, describe(f));
    }
    life.grace.expires_after(saturating_seconds(life.grace_secs));
    life.grace.async_wait([this](boost::system::error_code ec) {
        if (!ec) on_grace_over();
    });
    http_->drain([this] { on_drained(true); });
}

void Server::on_grace_over() {
    Lifecycle& life = *life_;
    if (life.finished) return;
    const auto f = http_->in_flight();
    life.cut = f.requests;
    TM_WARN(kTarget, "Shutdown grace period of {}s over: ending {}", life.grace_secs, describe(f));
    state_->cut_by_drain->store(true);
    http_->cut_in_flight();
    // Each ended request winds down in moments; should one not, nothing more is waited for.
    life.grace.expires_after(kAfterCut);
    life.grace.async_wait([this](boost::system::error_code ec) {
        if (!ec) on_drained(false);
    });
}

void Server::on_drained(bool complete) {
    Lifecycle& life = *life_;
    if (life.finished) return;
    life.finished = true;
    life.grace.cancel();
    const float secs = std::chrono::duration<float>(std::chrono::steady_clock::now() - life.since).count();
    if (!complete) {
        TM_WARN(kTarget, "Shutdown complete after {:.1f}s: {} still in flight dropped", secs,
                describe(http_->in_flight()));
    } else if (life.cut > 0) {
        TM_INFO(kTarget, "Shutdown complete after {:.1f}s: {} request{} ended at the grace limit", secs,
                life.cut, life.cut == 1 ? "" : "s");
    } else {
        TM_INFO(kTarget, "Shutdown complete after {:.1f}s: every request in flight finished", secs);
    }
    http_->stop();
}

bool Server::reload(const ReloadSource& source) {
    const std::string file = debug_quote(source.path);
    // The reason in the words start-up would print it.
    auto fail = [&](const std::string& debug) {
        TM_ERROR(kTarget, "Configuration not reloaded from {}; the running configuration stays. Error: {}",
                 file, debug);
        return false;
    };
    auto loaded = Config::load_from_file(source.path);
    if (!loaded) return fail(loaded.error().debug());
    // What start-up refuses, a reload refuses too, even a setting it would keep as it runs.
    if (auto addr = bind_address(loaded->server); !addr) return fail(addr.error().debug());

    const auto current = live_->get();
    const Config& running = current->config;
    Config next = std::move(*loaded);
    // Settings that what start-up built depends on (the key table's restart-only keys: the
    // listener and its connection limit, the log file, the shared client with its connection
    // pools and answer limit, the ledger) keep their running values.
    for (const ConfigKey& k : config_keys()) {
        if (k.reload != Reload::Restart || !k.differs(next, running)) continue;
        TM_WARN(kTarget, "{} changed in {} but takes effect only after a restart; the running value stays",
                k.name, file);
        k.keep(next, running);
    }

    auto prices = price_table(next);
    if (!prices) return fail(prices.error().debug());
    auto fresh = std::make_shared<AppState>(current->with_config(std::move(next), std::move(*prices)));
    // Spend is counted only while budgets are configured: the first ones start from the ledger.
    if (running.budgets.empty() && !fresh->config.budgets.empty()) {
        fresh->budgets = start_budgets(fresh->config, fresh->ledger.get());
    }
    const auto changed = changed_keys(running, fresh->config);
    live_->set(fresh);
    if (http_) http_->set_policy(access_policy(fresh->config.server, addr_));
    if (open_to_any_origin_with_keys(fresh->config) && !open_to_any_origin_with_keys(running)) {
        warn_open_to_any_origin();
    }
    if (changed.empty()) {
        TM_INFO(kTarget, "Configuration reloaded from {}: nothing changed", file);
    } else {
        TM_INFO(kTarget, "Configuration reloaded from {}: {} changed", file, fmt::join(changed, ", "));
    }
    // Last, so that the line above is shown at the level it was asked under.
    if (const auto filter = source.log_filter.value_or(fresh->config.logging.level);
        filter != source.log_filter.value_or(running.logging.level)) {
        log::set_filter(filter);
    }
    return true;
}

}  // namespace tollmark
