// The incoming side: an HTTP/1.1 server over Beast that reads requests with a body limit,
// applies the host check and the CORS layer, routes by exact path and writes whole or
// streamed answers. Handlers see only the plain types below.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "http/client.hpp"

namespace tollmark::http {

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct ServerRequest {
    std::string method;
    std::string path;             // the request target without its query
    std::string query;            // what follows the "?", undecoded; empty without one
    std::vector<Header> headers;  // in order, names as sent
    std::string body;

    // First value of a header, name compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A response body produced piece by piece (a relayed stream). An error ends the client's
// response abnormally: the connection is closed without the final chunk.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next() = 0;
    // True when next() would complete at once (bytes already received, or the end known), so
    // the writer can gather what is there into one write. False is always a safe answer.
    virtual bool ready() const { return false; }
};

struct ServerResponse {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    std::unique_ptr<ChunkSource> stream;  // when set, `body` is ignored and the answer is chunked

    static ServerResponse text(unsigned status, std::string body);
    static ServerResponse json(unsigned status, std::string body);
    static ServerResponse empty(unsigned status);
};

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
    bool any_origin = false;                    // allow-origin "*" on every answer
    std::vector<std::string> extra_origins;     // exact origins allowed besides loopback ones
    bool check_host = false;                    // refuse other Host headers with 403
    std::vector<std::string> extra_hosts;       // host names allowed besides loopback ones
    std::string bind_host;                      // the listener's own address, always allowed
};

// A numeric socket address: dotted IPv4 or bracketed IPv6, a colon and a port.
struct SocketAddress {
    bool v6 = false;
    unsigned char bytes[16] = {};
    std::uint16_t port = 0;
    std::string text() const;        // 127.0.0.1:8080 / [::1]:8080
    std::string host_text() const;   // 127.0.0.1 / ::1
    bool is_loopback() const;
};
// The error text is the parser's message ("invalid socket address syntax").
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

bool is_loopback_origin(std::string_view origin);
bool is_loopback_host(std::string_view host_without_port);

class Listener;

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
