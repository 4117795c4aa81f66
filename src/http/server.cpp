// The connection loop over Beast. One coroutine per connection; requests on one connection are
// served in order (keep-alive), connections run in parallel. Each thread runs an io_context of
// its own and keeps the connections it was given, with their outgoing transfers, to the end:
// nothing a request does is handed between threads. The accepting thread serves a new
// connection itself unless it already holds several more than another thread: handing a
// connection over costs a wake-up of the other thread, which light use should not pay.
#include "http/server.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log/log.hpp"

namespace tollmark::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kTarget = "tollmark::http";
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Free room the read buffer gets while a request body comes in.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
// How long an idle keep-alive connection may wait for its next request, and a request body
// may take to arrive.
constexpr auto kReadTimeout = std::chrono::seconds(300);
// How long a request head may take once its first byte is in: a client that trickles its head
// holds a connection, and the connections are counted.
constexpr auto kHeadTimeout = std::chrono::seconds(30);
// What the first read of a request takes at most (the rest of the head follows in later reads).
constexpr std::size_t kFirstRead = 16 * 1024;
// How long the listener rests after a failed accept (out of descriptors, mostly), and how often
// the listener's warnings may be logged.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kListenerWarningEvery = std::chrono::seconds(60);
// How long, and for how many bytes, a refused request's remainder is read and dropped.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8u << 20;
// How often the heap is checked for a finished burst, and how many connections a burst is.
constexpr auto kTrimCheck = std::chrono::seconds(2);
constexpr std::uint64_t kTrimAfterClosed = 64;
// How many more open connections the accepting thread may hold than the least busy other one
// before new connections go to that one.
constexpr std::uint64_t kSpread = 4;
// What the disconnect watch reads at a time. Clients rarely send anything while their answer
// streams; every open stream holds this much.
constexpr std::size_t kWatchRead = 512;
// What a client may send ahead while its answer is still being relayed.
constexpr std::size_t kPipelineLimit = 64 * 1024;
// How long one write to a client may stall before the connection is given up.
constexpr auto kWriteTimeout = std::chrono::seconds(300);

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kAllowMethods = "GET,POST,OPTIONS";

constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

bool ieq(std::string_view a, std::string_view b) {
    return beast::iequals(a, b);
}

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

std::string_view strip_port(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    auto colon = host.find(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// A request in flight, listed on its connection's thread so that a stop can end it.
struct ActiveRequest {
    ActiveRequest* prev = this;
    ActiveRequest* next = this;
    beast::tcp_stream* stream = nullptr;
    // Once read: what the request was, for the line that tells it was ended. Copies, because
    // the handler takes the request itself.
    std::string method;
    std::string path;
    bool read = false;
    std::chrono::steady_clock::time_point since;
    bool streaming = false;
    bool cut = false;  // ended by cut_in_flight
};

// One io_context's share of the connections. Each is written by its own thread only, so that
// counting costs no cache line shared between threads.
struct alignas(64) Home {
    net::io_context* ctx = nullptr;
    std::atomic<std::uint64_t> open{0};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> streams{0};
    ActiveRequest active;  // the head of a ring of the requests in flight
};

}  // namespace

struct HttpServer::Impl {
    std::vector<Route> routes;
    // Taken once per request, so that a request sees one policy however it changes meanwhile.
    // A mutex rather than std::atomic<std::shared_ptr>, whose libstdc++ 12 loads release their
    // internal lock without ordering: ThreadSanitizer reports them against a later store.
    mutable std::mutex policy_mu;
    std::shared_ptr<const AccessPolicy> policy;
    // Counted from the accept to the end of the session, across every context.
    std::atomic<std::uint64_t> open_connections{0};
    // At this many open connections the listener waits for one to close.
    std::uint64_t max_connections = std::numeric_limits<std::uint64_t>::max();
    // Set while the listener waits; the connection that closes next wakes it.
    std::atomic<bool> accept_paused{false};
    // The most connections open at once since the heap was last trimmed.
    std::atomic<std::uint64_t> peak_connections{0};
    // Per context: [0] for `ioc`, then one per worker. Sized by run().
    std::unique_ptr<Home[]> homes;
    std::size_t home_count = 0;
    // Set by drain(): no more accepting, no more keep-alive.
    std::atomic<bool> draining{false};
    // Set once the contexts have stopped: what they still hold is being destroyed.
    std::atomic<bool> stopped{false};
    // Called once nothing is in flight during a drain; `ioc` only.
    std::function<void()> idle;
    // One per further thread. Members are destroyed in reverse order: the contexts go after
    // the counters their connections give back to, and after `ioc`, whose queue may still
    // hold an accept that was to hand its socket to one of them.
    std::vector<std::unique_ptr<net::io_context>> workers;
    // Accepts, and serves its share of the connections.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    // What the listener waits on while every connection it may have is open (never expires;
    // cancelled to wake it).
    net::steady_timer accept_wait{ioc};

    Impl(std::vector<Route> r, AccessPolicy p)
        : routes(std::move(r)), policy(std::make_shared<const AccessPolicy>(std::move(p))) {}

    std::shared_ptr<const AccessPolicy> current_policy() const {
        std::lock_guard lock(policy_mu);
        return policy;
    }

    const Route* find_route(std::string_view path) const {
        for (const auto& r : routes) {
            if (!r.prefix && r.path == path) return &r;
        }
        for (const auto& r : routes) {
            if (r.prefix && path.size() > r.path.size() && path.starts_with(r.path)) return &r;
        }
        return nullptr;
    }

    static bool host_allowed(const AccessPolicy& policy, std::string_view host_header) {
        if (!policy.check_host) return true;
        std::string_view host = strip_port(host_header);
        if (is_loopback_host(host)) return true;
        if (ieq(host, policy.bind_host) || ieq(host, "[" + policy.bind_host + "]")) return true;
        for (const auto& h : policy.extra_hosts) {
            if (h == "*" || ieq(h, host)) return true;
        }
        return false;
    }

    // The allow-origin value for a request, if it gets one.
    static std::optional<std::string> allowed_origin(const AccessPolicy& policy,
                                                     const std::optional<std::string_view>& origin) {
        if (policy.any_origin) return std::string("*");
        if (!origin) return std::nullopt;
        if (is_loopback_origin(*origin)) return std::string(*origin);
        for (const auto& o : policy.extra_origins) {
            if (o == *origin) return std::string(*origin);
        }
        return std::nullopt;
    }

    static void add_cors(ServerResponse& res, const std::optional<std::string>& allow_origin) {
        if (allow_origin) res.headers.push_back({"access-control-allow-origin", *allow_origin});
        res.headers.push_back({"vary", std::string(kVary)});
    }

    net::awaitable<void> accept_loop();
    // A connection ended: its place is free, and the listener, if it waits, may go on.
    void release_connection() {
        --open_connections;
        if (accept_paused.exchange(false) && !stopped.load()) {
            net::post(ioc, [this] { accept_wait.cancel(); });
        }
    }
    net::awaitable<void> trim_after_bursts();
    net::awaitable<void> session(tcp::socket socket, Home& home);
    // Which context serves the next connection: an index into homes.
    std::size_t pick_home() const;

    std::uint64_t requests_in_flight() const {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < home_count; ++i) n += homes[i].requests.load();
        return n;
    }
    class InFlightGuard;

    // On `ioc`: calls `idle` when a drain has nothing left in flight.
    void check_idle() {
        if (!idle || requests_in_flight() != 0) return;
        auto call = std::move(idle);
        idle = nullptr;
        call();
    }
};

namespace {

template <class Body>
void set_headers(bhttp::response<Body>& res, const std::vector<Header>& headers) {
    for (const auto& h : headers) res.insert(h.name, h.value);
}

// Ends a connection whose request was refused before it was read in full. Closing at once,
// with the rest of the body still arriving, would make the kernel reset the connection and
// the client could lose the answer before reading it: stop sending, then read and drop what
// still comes for a short while, then close.
net::awaitable<void> linger_close(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kLingerTime);
    std::array<char, 16384> sink;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
        auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), tuple_awaitable);
        if (ec) break;
        dropped += n;
    }
    stream.socket().close(ignored);
}

// Waits until the client closes its side of the connection. Bytes that arrive meanwhile
// (a pipelined request) are kept in `buffer` for the next read. `closed` is set when the end of
// the connection was read: if the request finishes in that same moment, the session must still
// learn of it rather than wait on its next read until the idle limit.
net::awaitable<void> watch_disconnect(tcp::socket& socket, beast::flat_buffer& buffer, bool& closed,
                                      bool& overflowed) {
    std::array<char, kWatchRead> scratch;
    for (;;) {
        // Bytes the client sends ahead are kept for its next request, up to kPipelineLimit.
        // Beyond that they are read and dropped, so that a client that leaves is still noticed;
        // the connection then ends with this answer, since its next request is incomplete.
        const bool keep = buffer.size() < kPipelineLimit;
        auto [ec, n] = keep ? co_await socket.async_read_some(buffer.prepare(kWatchRead), tuple_awaitable)
                            : co_await socket.async_read_some(net::buffer(scratch), tuple_awaitable);
        if (ec) {
            closed = ec != net::error::operation_aborted;
            co_return;
        }
        if (keep) {
            buffer.commit(n);
        } else {
            overflowed = true;
        }
    }
}

// The bytes of a streamed answer waiting to be written, gathered so that what is already there
// leaves in one write: the head, chunks with their framing, the end.
class StreamWriter {
public:
    explicit StreamWriter(bool chunked) : chunked_(chunked) {}

    void add_head(const bhttp::response<bhttp::empty_body>& head) {
        bhttp::response_serializer<bhttp::empty_body> sr{head};
        beast::error_code ec;
        while (!sr.is_header_done() && !ec) {
            sr.next(ec, [&](beast::error_code&, const auto& buffers) {
                for (auto b : beast::buffers_range_ref(buffers))
                    head_.append(static_cast<const char*>(b.data()), b.size());
                sr.consume(beast::buffer_bytes(buffers));
            });
        }
    }
    void add_chunk(std::string data) {
        if (data.empty()) return;  // an empty chunk would end a chunked body
        bytes_ += data.size();
        chunks_.push_back(std::move(data));
    }
    void add_end() { end_ = true; }

    bool pending() const { return !head_.empty() || !chunks_.empty() || end_; }
    // Enough gathered for one write.
    bool full() const { return chunks_.size() >= kMaxChunks || bytes_ >= kMaxBytes; }

    // Writes everything pending; the error of the write, if any.
    net::awaitable<beast::error_code> flush(beast::tcp_stream& stream) {
        std::vector<net::const_buffer> bufs;
        bufs.reserve(2 + chunks_.size() * 3);
        std::vector<std::array<char, 20>> sizes(chunked_ ? chunks_.size() : 0);
        if (!head_.empty()) bufs.emplace_back(net::buffer(head_));
        for (std::size_t i = 0; i < chunks_.size(); ++i) {
            if (chunked_) {
                auto& line = sizes[i];
                auto [end, ec] = std::to_chars(line.data(), line.data() + line.size() - 2, chunks_[i].size(), 16);
                *end++ = '\r';
                *end++ = '\n';
                bufs.emplace_back(line.data(), static_cast<std::size_t>(end - line.data()));
            }
            bufs.emplace_back(net::buffer(chunks_[i]));
            if (chunked_) bufs.emplace_back(net::buffer("\r\n", 2));
        }
        if (end_ && chunked_) bufs.emplace_back(net::buffer("0\r\n\r\n", 5));
        auto [ec, n] = co_await net::async_write(stream, bufs, tuple_awaitable);
        head_.clear();
        chunks_.clear();
        bytes_ = 0;
        end_ = false;
        co_return ec;
    }

private:
    static constexpr std::size_t kMaxChunks = 16;
    static constexpr std::size_t kMaxBytes = 256 * 1024;
    bool chunked_;
    std::string head_;
    std::vector<std::string> chunks_;
    std::size_t bytes_ = 0;
    bool end_ = false;
};

}  // namespace

std::size_t HttpServer::Impl::pick_home() const {
    if (workers.empty()) return 0;
    std::size_t least = 1;
    for (std::size_t i = 2; i <= workers.size(); ++i)
        if (homes[i].open.load() < homes[least].open.load()) least = i;
    return homes[0].open.load() > homes[least].open.load() + kSpread ? least : 0;
}

// Lists a request as in flight from the moment its head is read until its answer is written
// (or the connection ends).
class HttpServer::Impl::InFlightGuard {
public:
    InFlightGuard(Impl& server, Home& home, beast::tcp_stream& stream) : server_(server), home_(home) {
        node_.stream = &stream;
        node_.since = std::chrono::steady_clock::now();
        node_.prev = home.active.prev;
        node_.next = &home.active;
        home.active.prev->next = &node_;
        home.active.prev = &node_;
        ++home.requests;
    }
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    ~InFlightGuard() {
        node_.prev->next = node_.next;
        node_.next->prev = node_.prev;
        if (node_.cut) {
            const float secs = std::chrono::duration<float>(std::chrono::steady_clock::now() - node_.since).count();
            const bool read = node_.read;
            TM_WARN(kTarget, "Shutdown grace period over: ended {} {} after {:.1f}s{}",
                    read ? std::string_view(node_.method) : "a request",
                    read ? std::string_view(node_.path) : "being read", secs,
                    node_.streaming ? ", its stream cut short" : " without an answer");
        }
        --home_.requests;
        // Read after the count went down: either this sees the drain, or the drain sees the count.
        if (server_.draining.load() && !server_.stopped.load()) {
            net::post(server_.ioc, [&s = server_] { s.check_idle(); });
        }
    }
    ActiveRequest& node() { return node_; }

private:
    Impl& server_;
    Home& home_;
    ActiveRequest node_;
};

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
            while (now > peak && !peak_connections.compare_exchange_weak(peak, now)) {
            }
        }
        net::co_spawn(exec, session(std::move(socket), homes[pick]), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                TM_DEBUG(kTarget, "connection ended: {}", ex.what());
            } catch (...) {
            }
        });
    }
}

// The allocator keeps what a burst of connections freed (each relayed stream holds some tens of
// KiB) for the life of the process. Once such a burst is over, hand the free pages back.
net::awaitable<void> HttpServer::Impl::trim_after_bursts() {
    net::steady_timer timer(ioc);
    for (;;) {
        timer.expires_after(kTrimCheck);
        auto [ec] = co_await timer.async_wait(tuple_awaitable);
        if (ec) co_return;
        const std::uint64_t open = open_connections.load();
        if (peak_connections.load() >= open + kTrimAfterClosed) {
            peak_connections.store(open);
            malloc_trim(0);
        }
    }
}

net::awaitable<void> HttpServer::Impl::session(tcp::socket socket, Home& home) {
    // Counted by the accept loop; given back here.
    struct Count {
        Impl& server;
        std::atomic<std::uint64_t>& here;
        ~Count() {
            --here;
            server.release_connection();
        }
    } count{*this, home.open};

    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;

    // A HEAD request gets the headers its GET would have, Content-Length included, and no body.
    bool head_request = false;
    auto write_simple = [&](ServerResponse res, unsigned version, bool keep_alive,
                            const std::optional<std::string>& allow_origin)
        -> net::awaitable<beast::error_code> {
        add_cors(res, allow_origin);
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
        set_headers(out, res.headers);
        out.body() = std::move(res.body);
        // A draining server closes every connection after its answer.
        out.keep_alive(keep_alive && !draining.load(std::memory_order_relaxed));
        out.prepare_payload();
        stream.expires_after(kWriteTimeout);
        if (head_request) {
            bhttp::response_serializer<bhttp::string_body> sr{out};
            auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, tuple_awaitable);
            co_return hec;
        }
        auto [ec, n] = co_await bhttp::async_write(stream, out, tuple_awaitable);
        co_return ec;
    };

    // The disconnect watch read the end of the connection: once the buffered bytes are
    // served, there is nothing more to wait for.
    bool peer_closed = false;
    for (;;) {
        if (peer_closed && buffer.size() == 0) break;
        // Room taken for a large body is given back while the connection waits for more.
        if (buffer.capacity() > kBodyReadRoom / 4) buffer.shrink_to_fit();
        ServerRequest req;
        std::optional<InFlightGuard> in_flight;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);

        if (buffer.size() == 0) {
            // An idle connection may wait long for its next request; once the request's first
            // byte is in, its head must follow within kHeadTimeout.
            stream.expires_after(kReadTimeout);
            auto [fec, fn] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kFirstRead)),
                                                             tuple_awaitable);
            if (fec) {
                // Closed, timed out or reset: nothing to answer.
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
            buffer.commit(fn);
        }
        stream.expires_after(kHeadTimeout);
        auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
        beast::error_code ec = hec;
        if (!ec) {
            in_flight.emplace(*this, home, stream);
            stream.expires_after(kReadTimeout);
        }
        const auto access = current_policy();
        if (!ec && parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
            // The client waits for a go-ahead before sending a large body.
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
            auto [wec, wn] = co_await bhttp::async_write(stream, cont, tuple_awaitable);
            if (wec) co_return;
        }
        if (!ec && !parser.is_done()) {
            // A read takes no more than the buffer's free room, and the parser empties the
            // buffer as it goes: left at the size the head needed, a 150 KB body would come
            // in 300 reads of 512 bytes. With room for the body it takes a few.
            const std::uint64_t rest = parser.content_length_remaining().value_or(kBodyReadRoom);
            buffer.reserve(buffer.size() + static_cast<std::size_t>(std::min<std::uint64_t>(rest, kBodyReadRoom)));
            auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
            ec = bec;
        }
        if (ec) {
            if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
                ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
                // Closed, timed out or reset: nothing to answer.
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
            ServerResponse res;
            if (ec == bhttp::error::body_limit) {
                res = ServerResponse::text(413, "Failed to buffer the request body: length limit exceeded");
            } else if (ec == bhttp::error::header_limit) {
                res = ServerResponse::empty(431);
            } else {
                res = ServerResponse::empty(400);
            }
            std::optional<std::string> allow;
            if (parser.is_header_done()) {
                auto o = parser.get()[bhttp::field::origin];
                allow = allowed_origin(*access, o.empty() && parser.get().find(bhttp::field::origin) == parser.get().end()
                                                    ? std::nullopt
                                                    : std::optional<std::string_view>(o));
            } else if (access->any_origin) {
                allow = "*";
            }
            if (!co_await write_simple(std::move(res), 11, false, allow)) co_await linger_close(stream);
            co_return;
        }
        stream.expires_never();

        auto& msg = parser.get();
        const unsigned version = msg.version();
        const bool keep_alive = msg.keep_alive();
        // After this answer, the connection ends: the client asked for it, or the server drains.
        auto closing = [&] { return !keep_alive || draining.load(std::memory_order_relaxed); };
        head_request = msg.method() == bhttp::verb::head;

        req.method = std::string(msg.method_string());
        std::string_view target = msg.target();
        const auto question = target.find('?');
        req.path = std::string(target.substr(0, question));
        req.query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
        req.headers.reserve(16);
        for (const auto& f : msg) {
            req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        }
        req.body = std::move(msg.body());
        in_flight->node().method = req.method;
        in_flight->node().path = req.path;
        in_flight->node().read = true;

        // HTTP/1.1 asks for exactly one Host; with none or several there is no telling which
        // name the request was for, so the Host check below could be sidestepped.
        {
            std::size_t hosts = 0;
            for (const auto& h : req.headers) hosts += ieq(h.name, "host") ? 1 : 0;
            if (hosts > 1 || (hosts == 0 && version >= 11)) {
                auto res = ServerResponse::text(400, "A request must carry exactly one Host header");
                if (co_await write_simple(std::move(res), version, false, std::nullopt)) co_return;
                break;
            }
        }
        // Host check first: a page on a re-bound name must not reach anything.
        if (auto host = req.header("host"); host && !host_allowed(*access, *host)) {
            auto res = ServerResponse::text(
                403, fmt::format("Host \"{}\" is not allowed. To accept requests for this host name, "
                                 "add it to server.allowed_hosts in the configuration.",
                                 *host));
            if (co_await write_simple(std::move(res), version, keep_alive, std::nullopt)) co_return;
            if (closing()) break;
            continue;
        }

        auto allow = allowed_origin(*access, req.header("origin"));

        if (req.method == "OPTIONS") {
            // Preflight: answered here, the handler never runs.
            ServerResponse res = ServerResponse::empty(200);
            res.headers.push_back({"access-control-allow-methods", std::string(kAllowMethods)});
            res.headers.push_back({"access-control-allow-headers", "*"});
            if (co_await write_simple(std::move(res), version, keep_alive, allow)) co_return;
            if (closing()) break;
            continue;
        }

        const Route* route = find_route(req.path);
        if (!route) {
            if (co_await write_simple(ServerResponse::empty(404), version, keep_alive, allow)) co_return;
            if (closing()) break;
            continue;
        }

        // Runs the handler and writes its answer. Returns false when the connection must end.
        auto serve = [&]() -> net::awaitable<bool> {
            ServerResponse res = co_await route->handler(req);
            if (!res.stream) {
                co_return !(co_await write_simple(std::move(res), version, keep_alive, allow));
            }
            in_flight->node().streaming = true;
            ++home.streams;
            struct Streams {
                std::atomic<std::uint64_t>& n;
                ~Streams() { --n; }
            } streams{home.streams};
            add_cors(res, allow);
            bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), version};
            set_headers(head, res.headers);
            // HTTP/1.0 has no chunked framing: the body runs until the connection closes.
            const bool chunked = version >= 11;
            head.keep_alive(keep_alive && chunked && !draining.load(std::memory_order_relaxed));
            head.chunked(chunked);
            // What is ready goes out in one write: the head with the chunks already received
            // (and the end, when that is known too). Nothing waits for more than that: before
            // waiting for the upstream, whatever is pending is written.
            StreamWriter out(chunked);
            out.add_head(head);
            if (head_request) {
                stream.expires_after(kWriteTimeout);
                co_await out.flush(stream);
                co_return false;
            }
            for (;;) {
                if (out.pending() && (!res.stream->ready() || out.full())) {
                    stream.expires_after(kWriteTimeout);
                    if (co_await out.flush(stream)) co_return false;
                }
                auto item = co_await res.stream->next();
                if (!item) {
                    // The upstream broke off: end the response without its last chunk so the
                    // client can tell a cut stream from a finished one.
                    stream.expires_after(kWriteTimeout);
                    co_await out.flush(stream);
                    co_return false;
                }
                if (!*item) {
                    out.add_end();
                    stream.expires_after(kWriteTimeout);
                    if (co_await out.flush(stream)) co_return false;
                    if (!chunked) {
                        // Closing the connection ends the body.
                        beast::error_code ignored;
                        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        co_return false;
                    }
                    co_return true;
                }
                out.add_chunk(std::move(**item));
            }
        };

        bool ok = false;
        if (route->cancel_on_disconnect) {
            bool overflowed = false;
            auto r = co_await (serve() || watch_disconnect(stream.socket(), buffer, peer_closed, overflowed));
            ok = r.index() == 0 && std::get<0>(r);
            if (ok && overflowed) {
                // The answer is out; what came after it was partly dropped, so the connection
                // ends here, gently enough that the client still reads all of the answer.
                co_await linger_close(stream);
                co_return;
            }
        } else {
            ok = co_await serve();
        }
        if (!ok) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream.socket().close(ignored);
            co_return;
        }
        if (closing()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

HttpServer::HttpServer(std::vector<Route> routes, AccessPolicy policy)
    : impl_(std::make_unique<Impl>(std::move(routes), std::move(policy))) {}

void HttpServer::set_policy(AccessPolicy policy) {
    std::shared_ptr<const AccessPolicy> next = std::make_shared<const AccessPolicy>(std::move(policy));
    std::lock_guard lock(impl_->policy_mu);
    impl_->policy.swap(next);
}

net::any_io_executor HttpServer::executor() const { return impl_->ioc.get_executor(); }

void HttpServer::set_max_connections(std::uint64_t n) { impl_->max_connections = std::max<std::uint64_t>(n, 1); }

void HttpServer::drain(std::function<void()> idle) {
    Impl& s = *impl_;
    s.draining.store(true);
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

HttpServer::~HttpServer() = default;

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
