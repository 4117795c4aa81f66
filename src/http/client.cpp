// The outgoing client on Beast and Asio.
//
// A send is a coroutine on the caller's own io_context: it takes a pooled connection of that
// context (or makes one), writes the request head and body in one gathered write and feeds
// what arrives to Beast's parser until the head is complete. The body is then read by whoever
// holds the BodyStream, one socket read per call: nothing reads ahead of the reader, so a slow
// reader slows the upstream through TCP itself (back-pressure) and an open stream holds no
// more than what one read brought. The parser hands header fields and body bytes straight to
// their places (the head's list, the reader's string): no message object in between.
//
// Each client has one pool per io_context it is used on. A pool holds the idle connections,
// the transfers in flight and one timer for all their time limits (every transfer of a client
// has the same limits, so the oldest transfer's deadline is always the next one). Pools are
// locked for the few moments they are touched; a transfer's own state belongs to the
// coroutine that drives it.
#include "http/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "http/client_errors.hpp"
#include "http/client_proxy.hpp"

namespace tollmark::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

using SendResult = std::expected<Response, HttpError>;
using NextResult = std::expected<std::optional<std::string>, HttpError>;
using AllResult = std::expected<std::string, HttpError>;

namespace detail {

constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// The most a response head may take.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// What read_all reserves at most ahead of the bytes, whatever length an answer announces:
// beyond it the buffer grows as the bytes come.
constexpr std::size_t kMostReserved = 64u << 20;
// Reads start small (a slow stream's event is a few hundred bytes and an open stream keeps its
// buffer) and grow while they come back full; a pooled connection keeps the size it grew to.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kMostRead = 64 * 1024;
// A pooled connection keeps a read buffer up to this size; a larger one is given back.
constexpr std::size_t kKeptBuffer = 16 * 1024;
// Idle connections kept per pool, the oldest closed first.
constexpr std::size_t kIdleLimit = 256;

struct Limits {
    std::uint64_t answer = 0;  // the most read_all gathers
    Clock::duration total{};
    Clock::duration connect{};
    Clock::duration idle{};
    int keepalive_s = 15;
    long long total_s = 0;
    long long connect_s = 0;
};

// The TLS settings every https connection of a client shares: the system's trust store (or
// the one SSL_CERT_FILE / SSL_CERT_DIR name), peer verification on. Made on the first https
// request, so that a proxy that never speaks TLS does not load the trust store.
class TlsContext {
public:
    std::expected<ssl::context*, std::string> get() {
        std::lock_guard lk(mu_);
        if (ctx_) return ctx_.get();
        try {
            auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
            c->set_default_verify_paths();
            c->set_verify_mode(ssl::verify_peer);
            // Buffers of idle and paused connections are given back.
            SSL_CTX_set_mode(c->native_handle(), SSL_MODE_RELEASE_BUFFERS);
            static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
            SSL_CTX_set_alpn_protos(c->native_handle(), kAlpn, sizeof kAlpn);
            ctx_ = std::move(c);
            return ctx_.get();
        } catch (const std::exception& e) {
            return std::unexpected(std::string("cannot set up TLS: ") + e.what());
        }
    }

private:
    std::mutex mu_;
    std::unique_ptr<ssl::context> ctx_;
};

// What a client shares with its pools, which may outlive it.
struct Shared {
    Shared(Limits l, ProxySettings p) : limits(l), proxies(std::move(p)) {}
    const Limits limits;
    const ProxySettings proxies;
    TlsContext tls;
};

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

Key key_for(const Url& url, const ProxyServer* proxy) {
    if (!proxy) return Key{url.https, url.host, url.port, {}, 0};
    if (!url.https) return Key{false, {}, 0, proxy->host, proxy->port};
    return Key{true, url.host, url.port, proxy->host, proxy->port};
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
        return tls ? net::async_write(*tls, b, tuple_awaitable) : net::async_write(*plain, b, tuple_awaitable);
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

// Beast's parser with the head's fields and the body's bytes going straight to where they are
// used: no message object, no copy of the body in between.
class ResponseParser final : public bhttp::basic_parser<false> {
public:
    explicit ResponseParser(std::string* out) : sink(out) {
        header_limit(kHeadLimit);
        body_limit(boost::none);  // streams have no size; read_all sets its own bound
    }

    ResponseHead head;
    std::string* sink;
    std::uint64_t body_bytes = 0;

private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
        head.status = static_cast<unsigned>(code);
        head.reason.assign(reason.data(), reason.size());
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
        // Trailers of a chunked body come here too; they are not part of the head.
        if (is_header_done()) return;
        head.headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view b, error_code&) override {
        sink->append(b.data(), b.size());
        body_bytes += b.size();
        return b.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code& ec) override {
        return on_body_impl(b, ec);
    }
    void on_finish_impl(error_code&) override {}
};

// Why a transfer's operations stop, when it is not its own doing.
enum class Abort : std::uint8_t { None, Timeout, ConnectTimeout, Shutdown };

class Pool;

}  // namespace detail

class Transfer {
public:
    Transfer(std::shared_ptr<detail::Pool> p, net::io_context* ctx) : pool(std::move(p)), ioc(ctx) {}
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::shared_ptr<detail::Pool> pool;
    net::io_context* ioc;
    std::unique_ptr<detail::Conn> conn;
    std::optional<tcp::resolver> resolver;  // while a name is being resolved
    std::optional<detail::ResponseParser> parser;
    std::string pending;  // body bytes parsed and not yet handed out
    std::size_t peak_buffered = 0;
    bool request_sent = false;  // the whole request went out: the connection may serve another

    bool ended = false;  // nothing more will come: finished, failed, cancelled or dropped
    std::optional<HttpError> failure;
    bool reading = false;  // a reader is in next() or read_all()
    bool busy = false;     // suspended in an operation of this transfer's connection

    // The pool's: time limits and the lists the pool's timer walks.
    Clock::time_point deadline{};
    Clock::time_point connect_deadline{};
    Transfer* prev = nullptr;
    Transfer* next = nullptr;
    bool listed = false;
    Transfer* cprev = nullptr;
    Transfer* cnext = nullptr;
    bool connecting = false;
    bool active = false;  // a caller waits on it: in send(), next() or read_all()
    std::atomic<detail::Abort> abort{detail::Abort::None};

    // Stops the operation in flight, or closes the connection when none is. On the context's
    // thread, under the pool's lock.
    void interrupt();
    // Ends the transfer with `error` (closing its connection), or normally (handing the
    // connection back when it can serve another request).
    void fail(HttpError error);
    void finish();
    // The reader went away: what is in flight ends with "request cancelled".
    void abandon();

    // What stops the next operation before it starts, if anything: the caller's
    // cancellation, a time limit, shutdown.
    std::optional<HttpError> stopped_before(const net::cancellation_state& cs, detail::Stage stage,
                                            std::string_view shown);
    // Why an operation that ended with `ec` was stopped from outside, if it was.
    std::optional<HttpError> stopped_by(const error_code& ec, detail::Stage stage, std::string_view shown);

    // One read from the connection into the parser; body bytes go to the parser's sink. Ends
    // the transfer when the body is complete or broken (the error is returned).
    net::awaitable<std::optional<HttpError>> pull(const net::cancellation_state& cs);
    // Parses what the read buffer holds; an error when the body is malformed.
    std::optional<HttpError> parse_buffered();
};

namespace detail {

// Stops the pools of an io_context when the context shuts down, so that no socket or timer
// outlives the reactor it belongs to, whichever of client and context goes first.
class PoolRegistry final : public net::execution_context::service {
public:
    static inline net::execution_context::id id;
    explicit PoolRegistry(net::execution_context& ctx) : net::execution_context::service(ctx) {}
    void add(const std::shared_ptr<Pool>& p);

private:
    void shutdown() override;
    std::mutex mu_;
    std::vector<std::weak_ptr<Pool>> pools_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    Pool(net::io_context& ioc, std::shared_ptr<Shared> shared)
        : ioc_(&ioc), shared_(std::move(shared)), limits_(shared_->limits), timer_(std::in_place, ioc) {}
    ~Pool() {
        std::lock_guard lk(mu_);
        idle_.clear();
    }

    const Limits& limits() const { return limits_; }
    Shared& shared() { return *shared_; }

    // Starts the transfer's time limit; false once the pool is stopped.
    bool begin(Transfer& t) {
        std::lock_guard lk(mu_);
        if (stopped_) return false;
        t.deadline = Clock::now() + limits_.total;
        t.prev = tail_;
        t.next = nullptr;
        (tail_ ? tail_->next : head_) = &t;
        tail_ = &t;
        t.listed = true;
        t.active = true;
        ++active_count_;
        arm();
        return true;
    }
    void end(Transfer& t) {
        std::lock_guard lk(mu_);
        unlink(t);
        unlink_connecting(t);
        arm();
    }
    // Whether a caller waits on the transfer. The time limits of a transfer nobody waits on
    // (a body not being read) are checked when it is read again: the timer is not kept set
    // for it, so that a context with nothing else to do can run out of work.
    void set_active(Transfer& t, bool on) {
        std::lock_guard lk(mu_);
        if (!t.listed || t.active == on) return;
        t.active = on;
        on ? ++active_count_ : --active_count_;
        arm();
    }
    void connecting(Transfer& t, bool on) {
        std::lock_guard lk(mu_);
        if (!on) {
            unlink_connecting(t);
            arm();
            return;
        }
        if (stopped_ || t.connecting) return;
        t.connect_deadline = Clock::now() + limits_.connect;
        t.cprev = ctail_;
        t.cnext = nullptr;
        (ctail_ ? ctail_->cnext : chead_) = &t;
        ctail_ = &t;
        t.connecting = true;
        arm();
    }

    // The most recently used idle connection for `key` that has not been idle too long.
    std::unique_ptr<Conn> take(const Key& key) {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        for (std::size_t i = idle_.size(); i-- > 0;) {
            if (!(idle_[i]->key == key)) continue;
            std::unique_ptr<Conn> c = std::move(idle_[i]);
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
            if (now - c->idle_since > limits_.idle) continue;  // closed by going out of scope
            c->reused = true;
            return c;
        }
        return nullptr;
    }
    void give_back(std::unique_ptr<Conn> c) {
        if (c->buf.capacity() > kKeptBuffer) c->buf.shrink_to_fit();
        const auto now = Clock::now();
        c->idle_since = now;
        std::unique_ptr<Conn> dropped;
        std::lock_guard lk(mu_);
        if (stopped_) return;
        // The oldest go first: past the idle age, or past the pool's size.
        std::size_t old = 0;
        while (old < idle_.size() && (now - idle_[old]->idle_since > limits_.idle || idle_.size() - old >= kIdleLimit))
            ++old;
        idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(old));
        idle_.push_back(std::move(c));
    }

    // Later sends fail at once; what is in flight fails with "the HTTP client was shut down".
    // From any thread.
    void stop() {
        {
            std::lock_guard lk(mu_);
            if (stopped_) return;
            stopped_ = true;
        }
        if (ioc_->get_executor().running_in_this_thread()) {
            stop_here(false);
        } else {
            // A context that never runs again is shut down by its registry instead.
            net::post(*ioc_, [self = shared_from_this()] { self->stop_here(false); });
        }
    }
    bool stopped() {
        std::lock_guard lk(mu_);
        return stopped_;
    }

    // On the context's thread, or while the context shuts down (`context_going`: then every
    // socket and the timer are destroyed, since the context's reactor is about to go).
    void stop_here(bool context_going) {
        std::lock_guard lk(mu_);
        stopped_ = true;
        idle_.clear();
        while (Transfer* t = head_) {
            unlink(*t);
            t->abort = Abort::Shutdown;
            if (context_going) {
                t->resolver.reset();
                t->conn.reset();
            } else {
                t->interrupt();
            }
        }
        while (Transfer* t = chead_) unlink_connecting(*t);
        if (context_going) {
            timer_.reset();
        } else if (timer_) {
            timer_->cancel();
        }
        armed_ = false;
    }

private:
    void unlink(Transfer& t) {
        if (!t.listed) return;
        if (t.active) {
            t.active = false;
            --active_count_;
        }
        (t.prev ? t.prev->next : head_) = t.next;
        (t.next ? t.next->prev : tail_) = t.prev;
        t.prev = t.next = nullptr;
        t.listed = false;
    }
    void unlink_connecting(Transfer& t) {
        if (!t.connecting) return;
        (t.cprev ? t.cprev->cnext : chead_) = t.cnext;
        (t.cnext ? t.cnext->cprev : ctail_) = t.cprev;
        t.cprev = t.cnext = nullptr;
        t.connecting = false;
    }

    // Keeps the timer set for the earliest deadline, and unset when there is none: a wait
    // pending with nothing to do would keep the io_context from running out of work.
    void arm() {
        if (!timer_) return;
        auto due = Clock::time_point::max();
        if (active_count_ == 0 && !chead_) {
            if (armed_) {
                armed_ = false;
                ++generation_;
                timer_->cancel();
            }
            return;
        }
        if (head_) due = head_->deadline;
        if (chead_) due = std::min(due, chead_->connect_deadline);
        if (due == Clock::time_point::max()) {
            if (armed_) {
                armed_ = false;
                ++generation_;
                timer_->cancel();
            }
            return;
        }
        if (armed_ && armed_at_ <= due) return;  // it fires first and sets itself again
        armed_ = true;
        armed_at_ = due;
        timer_->expires_at(due);
        timer_->async_wait([self = weak_from_this(), gen = ++generation_](const error_code& ec) {
            if (ec) return;
            if (auto p = self.lock()) p->due(gen);
        });
    }

    void due(std::uint64_t gen) {
        std::lock_guard lk(mu_);
        if (gen != generation_ || stopped_) return;
        armed_ = false;
        const auto now = Clock::now();
        while (head_ && head_->deadline <= now) {
            Transfer* t = head_;
            unlink(*t);
            unlink_connecting(*t);
            Abort none = Abort::None;
            t->abort.compare_exchange_strong(none, Abort::Timeout);
            t->interrupt();
        }
        while (chead_ && chead_->connect_deadline <= now) {
            Transfer* t = chead_;
            unlink_connecting(*t);
            Abort none = Abort::None;
            t->abort.compare_exchange_strong(none, Abort::ConnectTimeout);
            t->interrupt();
        }
        arm();
    }

    std::mutex mu_;
    net::io_context* ioc_;
    std::shared_ptr<Shared> shared_;
    const Limits& limits_;
    bool stopped_ = false;
    std::vector<std::unique_ptr<Conn>> idle_;  // oldest first
    // Transfers in flight, oldest first (by total deadline), and those still connecting.
    Transfer* head_ = nullptr;
    Transfer* tail_ = nullptr;
    std::size_t active_count_ = 0;
    Transfer* chead_ = nullptr;
    Transfer* ctail_ = nullptr;
    std::optional<net::steady_timer> timer_;
    bool armed_ = false;
    Clock::time_point armed_at_{};
    std::uint64_t generation_ = 0;
};

void PoolRegistry::add(const std::shared_ptr<Pool>& p) {
    std::lock_guard lk(mu_);
    std::erase_if(pools_, [](const std::weak_ptr<Pool>& w) { return w.expired(); });
    pools_.push_back(p);
}

void PoolRegistry::shutdown() {
    std::vector<std::weak_ptr<Pool>> pools;
    {
        std::lock_guard lk(mu_);
        pools.swap(pools_);
    }
    for (auto& w : pools)
        if (auto p = w.lock()) p->stop_here(true);
}

// The end of the connection. A TLS peer that closes without saying so first is taken at its
// word like a plain one: the parser still decides whether the answer was whole.
bool is_eof(const error_code& ec) { return ec == net::error::eof || ec == ssl::error::stream_truncated; }

// Why a TLS handshake failed, in words: the certificate check's own reason when that failed.
std::string tls_failure(const error_code& ec, SSL* s) {
    const long verify = SSL_get_verify_result(s);
    if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    if (is_eof(ec)) return "the server closed the connection";
    return ec.message();
}

std::string seconds_text(long long s) { return std::to_string(s) + (s == 1 ? " second" : " seconds"); }

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Transfer

Transfer::~Transfer() {
    if (listed || connecting) pool->end(*this);
}

void Transfer::interrupt() {
    error_code ignored;
    if (resolver) resolver->cancel();
    if (!conn) return;
    if (busy) {
        conn->socket().cancel(ignored);
    } else {
        // Nothing in flight to stop: the connection goes now, the next operation reports.
        conn.reset();
    }
}

void Transfer::fail(HttpError error) {
    conn.reset();
    resolver.reset();
    if (!ended) {
        ended = true;
        failure = std::move(error);
    }
    pool->end(*this);
}

void Transfer::finish() {
    ended = true;
    const bool reusable = conn && request_sent && parser && parser->is_done() && parser->keep_alive() &&
                          conn->buf.size() == 0 && abort.load() == detail::Abort::None;
    pool->end(*this);
    if (reusable) {
        pool->give_back(std::move(conn));
    } else {
        conn.reset();
    }
}

void Transfer::abandon() {
    pending = std::string();
    if (ended) return;
    ended = true;
    failure = detail::cancelled_error();
    if (busy && conn) {
        // The reader that shares this stream wakes with the cancellation and closes.
        error_code ignored;
        conn->socket().cancel(ignored);
        return;
    }
    conn.reset();
    pool->end(*this);
}

std::optional<HttpError> Transfer::stopped_before(const net::cancellation_state& cs, detail::Stage stage,
                                                  std::string_view shown) {
    if (cs.cancelled() != net::cancellation_type::none) return detail::cancelled_error();
    if (abort.load() == detail::Abort::None && Clock::now() >= deadline) {
        detail::Abort none = detail::Abort::None;
        abort.compare_exchange_strong(none, detail::Abort::Timeout);
    }
    if (abort.load() == detail::Abort::None && connecting && Clock::now() >= connect_deadline) {
        detail::Abort none = detail::Abort::None;
        abort.compare_exchange_strong(none, detail::Abort::ConnectTimeout);
    }
    return stopped_by({}, stage, shown);
}

std::optional<HttpError> Transfer::stopped_by(const error_code& ec, detail::Stage stage, std::string_view shown) {
    const auto& limits = pool->limits();
    switch (abort.load()) {
        case detail::Abort::Timeout:
            return detail::transfer_error(stage, true,
                                          "the time limit of " + detail::seconds_text(limits.total_s) + " ran out",
                                          shown);
        case detail::Abort::ConnectTimeout:
            return detail::transfer_error(
                stage, true, "no connection within " + detail::seconds_text(limits.connect_s), shown);
        case detail::Abort::Shutdown:
            return detail::transfer_error(stage, false, "the HTTP client was shut down", shown);
        case detail::Abort::None:
            break;
    }
    if (ec == net::error::operation_aborted) return detail::cancelled_error();
    return std::nullopt;
}

std::optional<HttpError> Transfer::parse_buffered() {
    while (conn->buf.size() > 0 && !parser->is_done()) {
        error_code ec;
        std::size_t used = 0;
        try {
            used = parser->put(conn->buf.data(), ec);
        } catch (const std::bad_alloc&) {
            return detail::transfer_error(detail::Stage::Body, false, "out of memory", {});
        }
        conn->buf.consume(used);
        if (ec == bhttp::error::need_more) break;
        if (ec) return detail::transfer_error(detail::Stage::Body, false, "invalid response body: " + ec.message(), {});
        if (used == 0) break;
    }
    peak_buffered = std::max(peak_buffered, pending.size());
    return std::nullopt;
}

net::awaitable<std::optional<HttpError>> Transfer::pull(const net::cancellation_state& cs) {
    if (auto stop = stopped_before(cs, detail::Stage::Body, {})) {
        fail(*stop);
        co_return stop;
    }
    if (!conn) {
        // Closed by a time limit or shutdown while no read was waiting.
        auto e = detail::transfer_error(detail::Stage::Body, false, "the connection was closed", {});
        fail(e);
        co_return e;
    }
    error_code ec;
    std::size_t n = conn->read_now(ec);
    if (n == 0 && !ec) {
        busy = true;
        auto [rec, rn] = co_await conn->read_some();
        busy = false;
        if (ended) {
            // Abandoned while the read was in flight.
            conn.reset();
            pool->end(*this);
            co_return failure;
        }
        ec = rec;
        n = rn;
    }
    if (ec) {
        if (auto stop = stopped_by(ec, detail::Stage::Body, {})) {
            fail(*stop);
            co_return stop;
        }
        if (detail::is_eof(ec)) {
            // The end of a body that runs until the connection closes, or a cut.
            error_code pec;
            parser->put_eof(pec);
            if (!pec && parser->is_done()) {
                finish();
                co_return std::nullopt;
            }
            auto e = detail::transfer_error(detail::Stage::Body, false,
                                            "connection closed before the body was complete", {});
            fail(e);
            co_return e;
        }
        auto e = detail::transfer_error(detail::Stage::Body, false, "could not read the body: " + ec.message(), {});
        fail(e);
        co_return e;
    }
    conn->commit(n);
    if (auto e = parse_buffered()) {
        fail(*e);
        co_return e;
    }
    if (parser->is_done()) finish();
    co_return std::nullopt;
}

namespace detail {
namespace {

// The io_context behind a coroutine's executor: the context itself or a strand of it.
net::io_context* io_context_of(const net::any_io_executor& ex) {
    if (auto* e = ex.target<net::io_context::executor_type>()) return &e->context();
    if (auto* st = ex.target<net::strand<net::io_context::executor_type>>()) return &st->get_inner_executor().context();
    return nullptr;
}

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// The request head: request line, Host, the JSON content type, the caller's headers in their
// order, the length. A caller's Host or Content-Type replaces ours; a caller's framing headers
// are dropped, since the body's framing is the client's to state.
// Through an http proxy the target is in absolute form and the proxy gets its credentials.
std::string request_head(const Url& url, const ProxyServer* proxy, const std::vector<Header>& headers,
                         std::size_t body_size) {
    const bool absolute = proxy && !url.https;
    bool has_host = false;
    bool has_type = false;
    bool has_auth = false;
    std::size_t size = 96 + url.target.size() + url.host.size();
    for (const auto& h : headers) {
        has_host = has_host || iequals(h.name, "host");
        has_type = has_type || iequals(h.name, "content-type");
        has_auth = has_auth || iequals(h.name, "authorization");
        size += h.name.size() + h.value.size() + 4;
    }
    std::string out;
    out.reserve(size);
    out += "POST ";
    if (absolute) out += url.origin();
    out += url.target;
    out += " HTTP/1.1\r\n";
    if (!has_host) {
        out += "Host: ";
        out += url.authority();
        out += "\r\n";
    }
    if (absolute && !proxy->authorization.empty()) {
        out += "Proxy-Authorization: ";
        out += proxy->authorization;
        out += "\r\n";
    }
    if (!has_type) out += "content-type: application/json\r\n";
    if (url.has_userinfo && !has_auth) {
        out += "Authorization: Basic ";
        out += base64(url.user + ":" + url.password);
        out += "\r\n";
    }
    for (const auto& h : headers) {
        if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding")) continue;
        out += h.name;
        out += ':';
        if (!h.value.empty()) {
            out += ' ';
            out += h.value;
        }
        out += "\r\n";
    }
    out += "content-length: ";
    out += std::to_string(body_size);
    out += "\r\n\r\n";
    return out;
}

void set_socket_options(tcp::socket& s, int keepalive_s) {
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.set_option(net::socket_base::keep_alive(true), ignored);
    const int fd = s.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_s, sizeof keepalive_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_s, sizeof keepalive_s);
}

// How one attempt at sending the request ended.
struct Attempt {
    std::optional<HttpError> error;  // none: the head is in the parser
    // The connection was gone before any answer byte: closed or reset by the upstream, which
    // happens to a pooled connection that the upstream closed while it was idle.
    bool gone = false;
};

bool is_gone(const error_code& ec) {
    return is_eof(ec) || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
           ec == net::error::connection_aborted;
}

class Client;

// One send, from the pool or a new connection to the response head.
class Sender {
public:
    Sender(Transfer& t, const Url& url, const ProxyServer* proxy, std::string shown, const net::cancellation_state& cs)
        : t_(t), url_(url), proxy_(proxy), shown_(std::move(shown)), cs_(cs) {}

    net::awaitable<std::optional<HttpError>> connect();
    // TLS on the connection: SNI and the certificate checked against the host name.
    net::awaitable<std::optional<HttpError>> handshake();
    // A CONNECT tunnel through the proxy to the URL's host.
    net::awaitable<std::optional<HttpError>> tunnel();
    net::awaitable<Attempt> exchange(const std::string& head, const std::string& body);

private:
    std::optional<HttpError> connect_failure(std::string cause) {
        return transfer_error(Stage::Connect, false, std::move(cause), shown_);
    }
    Transfer& t_;
    const Url& url_;
    const ProxyServer* proxy_;
    std::string shown_;
    const net::cancellation_state& cs_;

public:
    const std::string& shown() const { return shown_; }
};

net::awaitable<std::optional<HttpError>> Sender::connect() {
    t_.pool->connecting(t_, true);
    struct Done {
        Transfer& t;
        ~Done() { t.pool->connecting(t, false); }
    } done{t_};
    // Through a proxy, the connection is to the proxy; messages say so (and never show its
    // credentials).
    const std::string host = proxy_ ? proxy_->host : url_.host;
    const std::uint16_t port = proxy_ ? proxy_->port : url_.port;
    const bool ipv6 = proxy_ ? proxy_->ipv6 : url_.ipv6;
    error_code literal;
    const auto address = net::ip::make_address(host, literal);

    std::vector<tcp::endpoint> endpoints;
    if (!literal) {
        endpoints.emplace_back(address, port);
    } else {
        if (auto stop = t_.stopped_before(cs_, Stage::Connect, shown_)) co_return stop;
        t_.resolver.emplace(*t_.ioc);
        t_.busy = true;
        auto [ec, results] = co_await t_.resolver->async_resolve(host, std::to_string(port), tuple_awaitable);
        t_.busy = false;
        t_.resolver.reset();
        if (ec) {
            if (auto stop = t_.stopped_by(ec, Stage::Connect, shown_)) co_return stop;
            co_return connect_failure(std::string("could not resolve ") + (proxy_ ? "proxy " : "host ") + host + ": " +
                                      ec.message());
        }
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }

    error_code last;
    for (const auto& ep : endpoints) {
        if (auto stop = t_.stopped_before(cs_, Stage::Connect, shown_)) co_return stop;
        tcp::socket s(*t_.ioc);
        s.open(ep.protocol(), last);
        if (last) continue;
        t_.conn = std::make_unique<Conn>(std::move(s));
        t_.busy = true;
        auto [ec] = co_await t_.conn->socket().async_connect(ep, tuple_awaitable);
        t_.busy = false;
        if (!ec) break;
        t_.conn.reset();
        if (auto stop = t_.stopped_by(ec, Stage::Connect, shown_)) co_return stop;
        last = ec;
    }
    if (!t_.conn) {
        const std::string where = (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
        co_return connect_failure(std::string("could not connect to ") + (proxy_ ? "proxy " : "") + where + ": " +
                                  (last ? last.message() : std::string("no address found")));
    }
    set_socket_options(t_.conn->socket(), t_.pool->limits().keepalive_s);
    // Reads and writes made at once must not wait: an operation that cannot go on at once
    // goes through the event loop instead.
    t_.conn->socket().non_blocking(true, last);
    if (url_.https) {
        if (proxy_) {
            if (auto e = co_await tunnel()) co_return e;
        }
        if (auto e = co_await handshake()) co_return e;
    }
    t_.conn->key = key_for(url_, proxy_);
    co_return std::nullopt;
}

net::awaitable<std::optional<HttpError>> Sender::handshake() {
    auto ctx = t_.pool->shared().tls.get();
    if (!ctx) co_return connect_failure(ctx.error());
    t_.conn->start_tls(**ctx);
    SSL* s = t_.conn->tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    if (url_.ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str());
    } else {
        SSL_set_tlsext_host_name(s, const_cast<char*>(url_.host.c_str()));
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), url_.host.size());
    }
    if (auto stop = t_.stopped_before(cs_, Stage::Connect, shown_)) co_return stop;
    t_.busy = true;
    auto [ec] = co_await t_.conn->tls->async_handshake(ssl::stream_base::client, tuple_awaitable);
    t_.busy = false;
    if (ec) {
        if (auto stop = t_.stopped_by(ec, Stage::Connect, shown_)) co_return stop;
        co_return connect_failure("TLS handshake with " + url_.host + " failed: " + tls_failure(ec, s));
    }
    co_return std::nullopt;
}

net::awaitable<std::optional<HttpError>> Sender::tunnel() {
    Conn& c = *t_.conn;
    const std::string to = (url_.ipv6 ? "[" + url_.host + "]" : url_.host) + ":" + std::to_string(url_.port);
    std::string ask = "CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\n";
    if (!proxy_->authorization.empty()) ask += "Proxy-Authorization: " + proxy_->authorization + "\r\n";
    ask += "\r\n";
    const std::string proxy = "proxy " + proxy_->shown();
    if (auto stop = t_.stopped_before(cs_, Stage::Connect, shown_)) co_return stop;
    t_.busy = true;
    auto [wec, wn] = co_await c.write(net::buffer(ask));
    t_.busy = false;
    if (wec) {
        if (auto stop = t_.stopped_by(wec, Stage::Connect, shown_)) co_return stop;
        co_return connect_failure("could not ask " + proxy + " for a tunnel: " + wec.message());
    }
    std::string ignored_body;
    std::optional<ResponseParser> answer;
    auto fresh = [&] {
        answer.emplace(&ignored_body);
        answer->skip(true);  // a tunnel's answer has no body
    };
    fresh();
    for (;;) {
        if (c.buf.size() > 0) {
            error_code pec;
            c.buf.consume(answer->put(c.buf.data(), pec));
            if (pec && pec != bhttp::error::need_more)
                co_return connect_failure(proxy + " answered the tunnel request with something other than HTTP");
            if (answer->is_header_done()) {
                const unsigned status = answer->head.status;
                if (status >= 100 && status < 200) {
                    fresh();
                    continue;
                }
                if (status > 299) {
                    co_return connect_failure(proxy + " refused the tunnel to " + to + ": " + std::to_string(status) +
                                              (answer->head.reason.empty() ? "" : " " + answer->head.reason));
                }
                if (c.buf.size() > 0)
                    co_return connect_failure(proxy + " sent data into the tunnel before it was used");
                co_return std::nullopt;
            }
        }
        if (auto stop = t_.stopped_before(cs_, Stage::Connect, shown_)) co_return stop;
        t_.busy = true;
        auto [ec, n] = co_await c.read_some();
        t_.busy = false;
        if (ec) {
            if (auto stop = t_.stopped_by(ec, Stage::Connect, shown_)) co_return stop;
            co_return connect_failure(proxy + (is_eof(ec) ? " closed the connection instead of opening a tunnel"
                                                         : " did not answer the tunnel request: " + ec.message()));
        }
        c.commit(n);
    }
}

// Writes the request and reads until the final head is parsed. On failure the connection is
// closed by the caller.
net::awaitable<Attempt> Sender::exchange(const std::string& head, const std::string& body) {
    Conn& c = *t_.conn;
    if (auto stop = t_.stopped_before(cs_, Stage::Exchange, shown_)) co_return Attempt{stop};
    t_.request_sent = false;
    std::array<net::const_buffer, 2> out{net::buffer(head), net::buffer(body)};
    error_code wec;
    const std::size_t sent = c.write_now(out, wec);
    if (!wec && sent < head.size() + body.size()) {
        beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(out);
        rest.consume(sent);
        t_.busy = true;
        auto [ec, n] = co_await c.write(rest);
        t_.busy = false;
        wec = ec;
    }
    if (wec) {
        if (auto stop = t_.stopped_by(wec, Stage::Exchange, shown_)) co_return Attempt{stop};
        if (!t_.conn) co_return Attempt{transfer_error(Stage::Exchange, false, "the connection was closed", shown_)};
        // An upstream may answer before it has read the whole request, and close: its answer
        // may still be waiting to be read.
    } else {
        t_.request_sent = true;
    }

    t_.parser.emplace(&t_.pending);
    bool received = false;
    for (;;) {
        if (c.buf.size() > 0) {
            error_code pec;
            const std::size_t used = t_.parser->put(c.buf.data(), pec);
            c.buf.consume(used);
            if (pec && pec != bhttp::error::need_more) {
                std::string why = pec == bhttp::error::header_limit ? "response head larger than 64 KiB"
                                                                    : "invalid response: " + pec.message();
                co_return Attempt{transfer_error(Stage::Exchange, false, std::move(why), shown_)};
            }
            if (t_.parser->is_header_done()) {
                const unsigned status = t_.parser->head.status;
                if (status >= 200) co_return Attempt{};
                // 101 is the last HTTP on a connection: what follows is another protocol, which
                // no request of ours asks for (none sends Upgrade). It is no answer.
                if (status == 101) {
                    co_return Attempt{transfer_error(
                        Stage::Exchange, false,
                        "the upstream answered 101 Switching Protocols to a request that asked for no upgrade",
                        shown_)};
                }
                // An interim answer (100 Continue, 103 Early Hints): the real one follows.
                t_.parser.emplace(&t_.pending);
                continue;
            }
        }
        if (auto stop = t_.stopped_before(cs_, Stage::Exchange, shown_)) co_return Attempt{stop};
        if (!t_.conn) co_return Attempt{transfer_error(Stage::Exchange, false, "the connection was closed", shown_)};
        t_.busy = true;
        auto [ec, n] = co_await c.read_some();
        t_.busy = false;
        if (ec) {
            if (auto stop = t_.stopped_by(ec, Stage::Exchange, shown_)) co_return Attempt{stop};
            std::string why;
            if (is_eof(ec)) {
                why = received || c.buf.size() > 0 ? "connection closed before the response head was complete"
                                                   : "Empty reply from server";
            } else {
                why = "could not read the response: " + ec.message();
            }
            if (wec && !received) why = "could not send the request: " + wec.message();
            const bool gone = !received && c.buf.size() == 0 && is_gone(ec) && (!wec || is_gone(wec));
            co_return Attempt{transfer_error(Stage::Exchange, false, std::move(why), shown_), gone};
        }
        received = true;
        c.commit(n);
    }
}

// The client's pools, one per io_context it has been used on.
class Pools {
public:
    Pools(Limits limits, ProxySettings proxies)
        : shared_(std::make_shared<Shared>(limits, std::move(proxies))) {}
    const Shared& shared() const { return *shared_; }
    ~Pools() { stop_all(); }

    // Null after shutdown.
    std::shared_ptr<Pool> get(net::io_context& ctx) {
        std::lock_guard lk(mu_);
        if (stopped_) return nullptr;
        for (auto it = pools_.begin(); it != pools_.end(); ++it) {
            if (it->first != &ctx) continue;
            if (!it->second->stopped()) return it->second;
            // Stopped with its context; this is a new context at the same address.
            pools_.erase(it);
            break;
        }
        auto pool = std::make_shared<Pool>(ctx, shared_);
        net::use_service<PoolRegistry>(ctx).add(pool);
        pools_.emplace_back(&ctx, pool);
        return pool;
    }

    void stop_all() {
        std::vector<std::pair<net::io_context*, std::shared_ptr<Pool>>> pools;
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            pools.swap(pools_);
        }
        for (auto& [ctx, p] : pools) p->stop();
    }

private:
    std::mutex mu_;
    std::shared_ptr<Shared> shared_;
    bool stopped_ = false;
    std::vector<std::pair<net::io_context*, std::shared_ptr<Pool>>> pools_;
};

class Client final : public HttpClient {
public:
    Client(Limits limits, ProxySettings proxies) : pools_(limits, std::move(proxies)) {}
    void shutdown() override { pools_.stop_all(); }
    net::awaitable<SendResult> send(OutgoingRequest req) override;

private:
    Pools pools_;
};

net::awaitable<SendResult> Client::send(OutgoingRequest req) {
    auto url = parse_request_url(req.url);
    if (!url) co_return std::unexpected(std::move(url.error()));
    for (const auto& h : req.headers) {
        if (auto e = check_header(h)) co_return std::unexpected(std::move(*e));
    }
    std::string shown = url->shown();
    net::io_context* ctx = io_context_of(co_await net::this_coro::executor);
    if (!ctx)
        co_return std::unexpected(
            transfer_error(Stage::Exchange, false, "the HTTP client runs only on an io_context", shown));
    std::shared_ptr<Pool> pool = pools_.get(*ctx);
    if (!pool) co_return std::unexpected(transfer_error(Stage::Exchange, false, "the HTTP client was shut down", shown));

    const auto* via = pools_.shared().proxies.for_url(*url);
    if (via && !*via) co_return std::unexpected(transfer_error(Stage::Connect, false, via->error(), shown));
    const ProxyServer* proxy = via ? &**via : nullptr;
    const std::string head = request_head(*url, proxy, req.headers, req.body.size());
    auto t = std::make_shared<Transfer>(pool, ctx);
    if (!pool->begin(*t))
        co_return std::unexpected(transfer_error(Stage::Exchange, false, "the HTTP client was shut down", shown));
    const net::cancellation_state cs = co_await net::this_coro::cancellation_state;
    Sender sender(*t, *url, proxy, std::move(shown), cs);

    t->conn = pool->take(key_for(*url, proxy));
    for (bool first = true;; first = false) {
        if (!t->conn) {
            if (auto e = co_await sender.connect()) {
                t->fail(*e);
                co_return std::unexpected(std::move(*e));
            }
        }
        const bool reused = t->conn->reused;
        Attempt a = co_await sender.exchange(head, req.body);
        if (!a.error) break;
        // An upstream closes idle connections when it likes; one that was closed by the time
        // the request reached it is no answer from the upstream. Once, on a new connection:
        // a new connection that fails the same way is the upstream's answer.
        if (a.gone && reused && first) {
            t->conn.reset();
            continue;
        }
        t->fail(*a.error);
        co_return std::unexpected(std::move(*a.error));
    }

    ResponseHead response_head = std::move(t->parser->head);
    // What came with the head is parsed now, so that the reader finds it at once and the
    // writer can send it with the head.
    t->parser->eager(true);
    if (auto e = t->parse_buffered()) {
        t->fail(*e);
    } else if (t->parser->is_done()) {
        t->finish();
    }
    if (!t->ended) pool->set_active(*t, false);
    co_return Response{std::move(response_head), BodyStream(std::move(t))};
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Public surface

namespace {

// A reader in next() or read_all(): the transfer's time limits are watched meanwhile.
struct Reading {
    explicit Reading(Transfer& tr) : t(tr) {
        t.reading = true;
        t.pool->set_active(t, true);
    }
    ~Reading() {
        t.reading = false;
        if (!t.ended) t.pool->set_active(t, false);
    }
    Transfer& t;
};

// Why a body cannot be read from here, if it cannot. A reader elsewhere than the io_context
// that sent the request would race the pool that the connection belongs to.
const char* unreadable_from(const net::any_io_executor& ex, const std::shared_ptr<Transfer>& t) {
    if (!t) return "the body stream was moved away";
    if (detail::io_context_of(ex) != t->ioc) return "the body must be read on the io_context that sent the request";
    if (t->reading) return "another read of this body is already waiting";
    return nullptr;
}

}  // namespace

BodyStream::BodyStream(std::shared_ptr<Transfer> t) : transfer_(std::move(t)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;

BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
    if (this != &other) {
        if (transfer_) transfer_->abandon();
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

BodyStream::~BodyStream() {
    if (transfer_) transfer_->abandon();
}

net::awaitable<NextResult> BodyStream::next() {
    std::shared_ptr<Transfer> t = transfer_;  // the stream may go while this waits
    if (const char* why = unreadable_from(co_await net::this_coro::executor, t))
        co_return std::unexpected(detail::body_misuse_error(why));
    if (!t->pending.empty()) {
        std::string chunk;
        chunk.swap(t->pending);
        co_return std::optional<std::string>(std::move(chunk));
    }
    if (t->ended) {
        if (t->failure) co_return std::unexpected(*t->failure);
        co_return std::nullopt;
    }
    const net::cancellation_state cs = co_await net::this_coro::cancellation_state;
    Reading reading(*t);
    for (;;) {
        auto error = co_await t->pull(cs);
        // Bytes that arrived ahead of a break go out first; the next read reports the break.
        if (error && t->pending.empty()) co_return std::unexpected(std::move(*error));
        if (!t->pending.empty()) {
            std::string chunk;
            chunk.swap(t->pending);
            co_return std::optional<std::string>(std::move(chunk));
        }
        if (t->ended) {
            if (t->failure) co_return std::unexpected(*t->failure);
            co_return std::nullopt;
        }
    }
}

net::awaitable<AllResult> BodyStream::read_all() {
    std::shared_ptr<Transfer> t = transfer_;
    if (const char* why = unreadable_from(co_await net::this_coro::executor, t))
        co_return std::unexpected(detail::body_misuse_error(why));
    std::string all = std::move(t->pending);
    t->pending = std::string();
    if (t->ended && t->failure) co_return std::unexpected(*t->failure);
    const std::uint64_t limit = t->pool->limits().answer;
    auto refuse = [&]() {
        auto e = detail::answer_too_large_error(limit);
        t->fail(e);
        // An answer that was whole before it was read has ended already; it stays refused.
        t->failure = e;
        return std::unexpected(std::move(e));
    };
    // An announced length over the limit is refused before anything more is read (the
    // parser knows it from the head, before any body byte).
    std::optional<std::uint64_t> length;
    if (t->parser && t->parser->is_header_done()) {
        if (auto n = t->parser->content_length()) length = *n;
    }
    if (all.size() > limit || (length && *length > limit)) co_return refuse();
    if (t->ended) co_return all;
    if (length) all.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, detail::kMostReserved)));
    const net::cancellation_state cs = co_await net::this_coro::cancellation_state;
    Reading reading(*t);
    t->parser->sink = &all;
    for (;;) {
        auto error = co_await t->pull(cs);
        if (error) break;
        if (all.size() > limit) {
            t->parser->sink = &t->pending;
            co_return refuse();
        }
        if (t->ended) break;
    }
    t->parser->sink = &t->pending;
    if (t->failure) co_return std::unexpected(*t->failure);
    co_return all;
}

BodyStream::BufferStats BodyStream::buffer_stats() const {
    if (!transfer_) return {};
    const Transfer& t = *transfer_;
    return {t.pending.size(), t.peak_buffered, t.parser ? t.parser->body_bytes : 0, !t.busy && !t.ended};
}

bool BodyStream::ready() const { return !transfer_ || !transfer_->pending.empty() || transfer_->ended; }

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(ClientSettings s) {
    using std::chrono::seconds;
    if (s.total_timeout < seconds{0} || s.connect_timeout < seconds{0} || s.idle_timeout < seconds{0} ||
        s.keepalive_idle < seconds{0})
        return std::unexpected("HTTP client time settings must not be negative");
    if (s.max_answer_bytes == 0) return std::unexpected("the HTTP client's answer limit must be greater than 0");
    // Ten years: longer limits are no limit, and the clock arithmetic must not overflow.
    static constexpr long long kMost = 10LL * 365 * 24 * 3600;
    auto clamp = [](seconds v) { return std::min<long long>(v.count(), kMost); };
    detail::Limits limits;
    limits.answer = s.max_answer_bytes;
    limits.total_s = clamp(s.total_timeout);
    limits.connect_s = clamp(s.connect_timeout);
    limits.total = seconds(limits.total_s);
    limits.connect = seconds(limits.connect_s);
    limits.idle = seconds(clamp(s.idle_timeout));
    limits.keepalive_s = static_cast<int>(std::clamp<long long>(s.keepalive_idle.count(), 1, 32767));
    try {
        return std::make_shared<detail::Client>(limits, detail::ProxySettings::from_environment());
    } catch (const std::exception& e) {
        return std::unexpected(std::string("failed to create the HTTP client: ") + e.what());
    }
}

}  // namespace tollmark::http
