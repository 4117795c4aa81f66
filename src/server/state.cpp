#include "server/state.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log/log.hpp"
#include "server/metrics.hpp"

namespace tollmark {

namespace {
constexpr auto kTarget = "tollmark::server";
}

std::expected<AppState, Error> AppState::clone() const {
    auto pipeline_copy = Pipeline::create(config);
    if (!pipeline_copy) return std::unexpected(std::move(pipeline_copy.error()));
    return AppState{config, std::move(*pipeline_copy), http_client, requests_processed, stats, ledger, metrics};
}

std::expected<http::SocketAddress, Error> bind_address(const ServerConfig& server) {
    auto addr = http::parse_socket_address(server.bind);
    if (!addr) {
        return std::unexpected(Error::config(
            ConfigError::validation(fmt::format("Invalid bind address: {}", addr.error()))));
    }
    return *addr;
}

std::expected<Server, Error> Server::create(Config config) {
    auto addr = bind_address(config.server);
    if (!addr) return std::unexpected(std::move(addr.error()));
    auto pipeline = Pipeline::create(config);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));

    http::ClientSettings settings;
    settings.total_timeout = saturating_seconds(config.server.upstream_timeout_secs);
    settings.connect_timeout = std::chrono::seconds(10);
    settings.idle_timeout = std::chrono::seconds(30);
    settings.keepalive_idle = std::chrono::seconds(15);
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
    s.state_ = std::make_shared<AppState>(AppState{
        std::move(config), std::move(*pipeline), std::move(*client),
        std::make_shared<Guarded<std::uint64_t>>(), std::make_shared<Guarded<Stats>>(), std::move(ledger),
        std::move(metrics)});
    return s;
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
    auto copy = state_->clone();
    if (!copy) {
        // Start-up cannot go on without the handlers' copy of the state.
        std::fprintf(stderr, "Failed to clone pipeline: %s\n", copy.error().debug().c_str());
        std::abort();
    }
    shared_ = std::make_shared<AppState>(std::move(*copy));
    http_ = std::make_unique<http::HttpServer>(build_routes(shared_),
                                               access_policy(shared_->config.server, addr_));
    const auto& server = shared_->config.server;
    const bool any_origin = server.cors_allowed_origins &&
                            std::ranges::find(*server.cors_allowed_origins, "*") !=
                                server.cors_allowed_origins->end();
    const bool keyed = std::ranges::any_of(shared_->config.upstreams,
                                           [](const auto& u) { return u.api_key.has_value(); });
    if (any_origin && keyed) {
        TM_WARN(kTarget,
                "server.cors_allowed_origins allows any origin while upstream API keys are "
                "configured: any web page open in your browser can use those keys through this "
                "proxy");
    }
    TM_INFO(kTarget, "Starting TOLLMARK proxy server on {}", addr_.text());
    auto bound = http_->bind(addr_);
    if (!bound) return std::unexpected(Error::io(std::move(bound.error())));
    return http_->port();
}

std::expected<void, Error> Server::serve() {
    auto r = http_->run(threads_);
    if (!r) {
        return std::unexpected(Error::io(IoError::custom(
            "Other", fmt::format("Server error: {}", r.error().display()))));
    }
    return {};
}

std::expected<void, Error> Server::run() {
    auto b = bind();
    if (!b) return std::unexpected(std::move(b.error()));
    return serve();
}

// The members, the io_context among them, are destroyed after this body has run.
Server::~Server() {
    if (shared_ && shared_->http_client) shared_->http_client->shutdown();
}

void Server::stop() {
    if (http_) http_->stop();
}

}  // namespace tollmark
