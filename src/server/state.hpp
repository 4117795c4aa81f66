// The server: its shared state and its assembly (routes, access policy, listener).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "llm/pipeline.hpp"
#include "server/stats.hpp"
#include "usage/ledger.hpp"

namespace tollmark {

class Metrics;

// A value behind its own reader-writer lock.
template <class T>
struct Guarded {
    mutable std::shared_mutex mutex;
    T value{};
};

struct AppState {
    Config config;
    Pipeline pipeline;
    std::shared_ptr<http::HttpClient> http_client;
    std::shared_ptr<Guarded<std::uint64_t>> requests_processed;
    std::shared_ptr<Guarded<Stats>> stats;
    std::shared_ptr<usage::Ledger> ledger;  // null when the ledger is turned off
    std::shared_ptr<Metrics> metrics;

    // Deep-copies the configuration, rebuilds the pipeline, shares the client, the counter,
    // the statistics, the ledger and the metrics.
    std::expected<AppState, Error> clone() const;
};

class Server {
public:
    static std::expected<Server, Error> create(Config config);

    Server(Server&&) = default;
    Server& operator=(Server&&) = default;
    // Shuts the outgoing client down before the server's io_context goes: the client's
    // sockets and timer belong to that context's reactor.
    ~Server();

    // Builds the routes, copies the state, logs the start line and binds. Returns the bound
    // port (useful with port 0).
    std::expected<std::uint16_t, Error> bind(unsigned threads = 0);
    // Serves until stopped; `bind` first.
    std::expected<void, Error> serve();
    // bind + serve.
    std::expected<void, Error> run();
    void stop();

    const AppState& state() const { return *state_; }
    const http::SocketAddress& addr() const { return addr_; }
    std::shared_ptr<AppState> shared_state() const { return shared_; }

private:
    Server() = default;

    std::shared_ptr<AppState> state_;    // built by create
    std::shared_ptr<AppState> shared_;   // the one copy the handlers use
    http::SocketAddress addr_;
    std::unique_ptr<http::HttpServer> http_;
    unsigned threads_ = 0;
};

// The listener address that `server.bind` names. Only numeric addresses parse; any other
// text is the configuration error that start-up reports ("Invalid bind address: ...").
std::expected<http::SocketAddress, Error> bind_address(const ServerConfig& server);

// The access policy of the listener from the server section and the bind address.
http::AccessPolicy access_policy(const ServerConfig& server, const http::SocketAddress& addr);

// The four routes with their handlers over the shared state.
std::vector<http::Route> build_routes(std::shared_ptr<AppState> state);

}  // namespace tollmark
