// The incoming side: an HTTP/1.1 server over Beast that reads requests with a body limit,
// applies the host check and the CORS layer, routes by exact path and writes whole or
// streamed answers. Handlers see only the plain types of http/message/message.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "http/message/address.hpp"
#include "http/message/message.hpp"

namespace tollmark::http {

using Handler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest&)>;

struct Route {
    std::string path;
    Handler handler;
    // The handler waits on other servers: end it when the client goes away meanwhile.
    bool cancel_on_disconnect = false;
    // `path` ends in "/" and the route takes every longer path that starts with it.
    bool prefix = false;
};

// Which browser origins may read answers and which Host names are served.
struct AccessPolicy {
    bool any_origin = false;                 // allow-origin "*" on every answer
    std::vector<std::string> extra_origins;  // exact origins allowed besides loopback ones
    bool check_host = false;                 // refuse other Host headers with 403
    std::vector<std::string> extra_hosts;    // host names allowed besides loopback ones
    std::string bind_host;                   // the listener's own address, always allowed
};

// What a server has in flight: requests read (their head at least) and not yet answered in
// full, and among them the answers relayed piece by piece.
struct InFlight {
    std::uint64_t requests = 0;
    std::uint64_t streams = 0;
};

// Serves the routes on a bound listener until stopped.
class HttpServer {
public:
    HttpServer(std::vector<Route> routes, AccessPolicy policy);
    ~HttpServer();
    // Binds and listens; the error is the operating system's.
    std::expected<void, IoError> bind(const SocketAddress& addr);
    // The bound port (useful with port 0 in tests).
    std::uint16_t port() const;
    // Runs the accept loop on `threads` threads; returns only when the server is stopped.
    std::expected<void, IoError> run(unsigned threads);
    // Stops a running server at once: whatever is in flight is dropped. From any thread.
    void stop();

    // Requests that arrive from now on get this policy. From any thread.
    void set_policy(AccessPolicy policy);
    // How many client connections may be open at once (at least 1; unlimited unless set).
    // At the limit the listener stops accepting until one closes: new connections wait in the
    // kernel's backlog, and a warning says so once a minute at most. Before run().
    void set_max_connections(std::uint64_t n);

    // The accepting thread's executor: the three calls below belong there.
    boost::asio::any_io_executor executor() const;
    // Begins a graceful stop: the listener closes (the port is free at once), and every answer
    // from now on, on connections already open, says "Connection: close". Requests in flight
    // carry on. `idle` runs once, on the accepting thread, when none is left in flight (at
    // once when none is); the server keeps serving until stop().
    void drain(std::function<void()> idle);
    // Ends every request still in flight: its connection is shut, so a relayed stream ends
    // without its last chunk, as when the upstream breaks off. Each is logged.
    void cut_in_flight();
    InFlight in_flight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tollmark::http
