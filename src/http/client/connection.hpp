// One connection of the outgoing client: its socket (plain, or TLS over it), the bytes read and
// not yet parsed, and what tells which requests it can serve. Internal to the client.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace tollmark::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

inline constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// Reads start small (a slow stream's event is a few hundred bytes and an open stream keeps its
// buffer) and grow while they come back full; a pooled connection keeps the size it grew to.
inline constexpr std::size_t kFirstRead = 1024;
inline constexpr std::size_t kMostRead = 64 * 1024;

// Which connections can serve a request: same scheme, host and port, through the same proxy
// (an http proxy connection serves any host; a tunnel, the one it was opened to).
struct Key {
    bool https = false;
    std::string host;
    std::uint16_t port = 0;
    std::string proxy_host;
    std::uint16_t proxy_port = 0;
    bool operator==(const Key&) const = default;
};

// The end of the connection. A TLS peer that closes without saying so first is taken at its
// word like a plain one: the parser still decides whether the answer was whole.
inline bool is_eof(const error_code& ec) {
    return ec == net::error::eof || ec == ssl::error::stream_truncated;
}

class Conn {
public:
    explicit Conn(tcp::socket s) : plain(std::move(s)) {}

    tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

    // One read into the buffer's free room (at least `room`); the read runs when awaited.
    auto read_some() {
        offered = std::max(room, buf.capacity() - buf.size());
        auto b = buf.prepare(offered);
        return tls ? tls->async_read_some(b, tuple_awaitable) : plain->async_read_some(b, tuple_awaitable);
    }
    // Keeps what the read brought; the next read gets more room when this one filled its own.
    void commit(std::size_t n) {
        buf.commit(n);
        filled = n == offered;
        if (filled && room < kMostRead) room *= 2;
    }
    // A read made at once, without a round through the event loop, when the last read filled
    // its room and more is likely waiting; a read that would find nothing is not made. Plain
    // connections only. 0 bytes and no error: not read.
    std::size_t read_now(error_code& ec) {
        if (tls || !filled) return 0;
        offered = std::max(room, buf.capacity() - buf.size());
        const std::size_t n = plain->read_some(buf.prepare(offered), ec);
        if (ec == net::error::would_block) {
            ec = {};
            filled = false;
            return 0;
        }
        return n;
    }

    // What the socket takes at once, written now: most requests fit its send buffer and need
    // no round through the event loop. write() sends the rest.
    template <class Buffers>
    std::size_t write_now(const Buffers& b, error_code& ec) {
        if (tls) return 0;
        const std::size_t n = plain->write_some(b, ec);
        if (ec == net::error::would_block) ec = {};
        return n;
    }
    template <class Buffers>
    auto write(const Buffers& b) {
        return tls ? net::async_write(*tls, b, tuple_awaitable)
                   : net::async_write(*plain, b, tuple_awaitable);
    }

    // Whether nothing has arrived since the last answer was read: no byte and no end of the
    // connection, looked at without waiting. A connection that an upstream wrote to while it
    // sat idle (a stray answer, a 408 before closing) would hand those bytes to the next
    // request as its answer.
    bool quiet() {
        if (buf.size() > 0) return false;
        // Records read from the socket and not yet taken by a read count as arrived too.
        if (tls && (::SSL_pending(tls->native_handle()) > 0 || ::SSL_has_pending(tls->native_handle()) == 1))
            return false;
        char probe = 0;
        for (;;) {
            const ssize_t n = ::recv(socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    // TLS over the connected socket, from here on.
    void start_tls(ssl::context& ctx) {
        tls.emplace(std::move(*plain), ctx);
        plain.reset();
    }

    std::optional<tcp::socket> plain;
    std::optional<ssl::stream<tcp::socket>> tls;
    beast::flat_buffer buf;  // bytes read and not yet parsed
    std::size_t room = kFirstRead;
    std::size_t offered = 0;
    bool filled = false;  // the last read filled the room it was given
    Key key;
    Clock::time_point idle_since{};
    bool reused = false;
};

}  // namespace tollmark::http::detail
