// The application object: the server's assembly (state, routes, access policy, listener), its
// start-up, signals, drain and reloads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "http/server/server.hpp"

namespace tollmark {

// What a reload reads again.
struct ReloadSource {
    std::string path;                       // the file start-up read
    std::optional<std::string> log_filter;  // --log-level, which keeps winning over logging.level
};

// How serving ended.
struct ServeEnd {
    // 0 after a finished drain or stop(); otherwise the signal that ended a drain at once (a
    // second SIGINT or SIGTERM): the process then exits with 128 plus it.
    int forced_by = 0;
};

class Server {
public:
    static std::expected<Server, Error> create(Config config);

    // Not while serving: the server's tasks refer to it.
    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    // Shuts the outgoing client down before the server's io_context goes: the client's
    // sockets and timer belong to that context's reactor.
    ~Server();

    // Builds the routes, copies the state, logs the start line and binds. Returns the bound
    // port (useful with port 0).
    std::expected<std::uint16_t, Error> bind(unsigned threads = 0);
    // Serves until stopped or drained; `bind` first.
    std::expected<ServeEnd, Error> serve();
    // bind + serve.
    std::expected<ServeEnd, Error> run();
    // Stops at once, dropping what is in flight. From any thread.
    void stop();

    // Before serve(): SIGINT and SIGTERM then call shutdown(), SIGHUP calls reload(source).
    void handle_signals(ReloadSource source);
    // A graceful stop, from any thread, once bound: the listener closes, requests in flight
    // finish, whatever is left after server.shutdown_grace_secs is ended, then serve() returns.
    // A second call during the drain ends it at once. `signal` names the cause in the log and
    // in ServeEnd.
    void shutdown(int signal);
    // Reads `source` again. When it loads and validates, requests from now on use it (requests
    // in flight keep theirs), with the settings that need a restart kept as they run. Logs
    // the outcome; false when the file did not load (the running configuration stays).
    bool reload(const ReloadSource& source);

    const AppState& state() const { return *state_; }
    const http::SocketAddress& addr() const { return addr_; }
    // The state requests start with now.
    std::shared_ptr<AppState> shared_state() const { return live_->get(); }

private:
    Server() = default;
    struct Lifecycle;  // signals, the drain and reloads

    boost::asio::awaitable<void> watch_signals();
    void on_stop_signal(int signal);
    void on_grace_over();
    void on_drained(bool complete);

    std::shared_ptr<AppState> state_;  // built by create
    std::shared_ptr<LiveState> live_;  // what the handlers use: a copy of it, then reloads
    http::SocketAddress addr_;
    std::unique_ptr<http::HttpServer> http_;
    unsigned threads_ = 0;
    std::optional<ReloadSource> reload_source_;  // set by handle_signals
    // Destroyed before http_: its signal set and timer belong to the server's io_context.
    std::unique_ptr<Lifecycle> life_;
};

// The listener address that `server.bind` names. Only numeric addresses parse; any other
// text is the configuration error that start-up reports ("Invalid bind address: ...").
std::expected<http::SocketAddress, Error> bind_address(const ServerConfig& server);

// Descriptors kept for what the process holds besides connections: standard streams, log
// file, ledger, event loops, listener.
inline constexpr std::uint64_t kReservedDescriptors = 64;
// The idle upstream connections the outgoing client keeps, across every thread: a quarter of
// what the descriptor limit `nofile` (the soft limit) leaves after kReservedDescriptors, at
// least 1 and at most 1024.
std::uint64_t idle_connection_limit(std::uint64_t nofile);
// The most client connections open at once: `server.max_connections` when set, else what the
// descriptor limit leaves after kReservedDescriptors and the idle upstream connections,
// halved, since each relayed answer holds a client connection and an upstream one. At least 1.
std::uint64_t connection_limit(const ServerConfig& server, std::uint64_t nofile);
// The process's soft descriptor limit (2^20 when there is none).
std::uint64_t descriptor_limit();

// The budgets of `config`, starting from what the ledger says the current UTC day and month
// have spent (nothing without a ledger).
std::shared_ptr<accounting::Budgets> start_budgets(const Config& config, usage::Ledger* ledger);

// The access policy of the listener from the server section and the bind address.
http::AccessPolicy access_policy(const ServerConfig& server, const http::SocketAddress& addr);

}  // namespace tollmark
