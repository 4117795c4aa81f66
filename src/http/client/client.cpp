// The outgoing client on Beast and Asio.
//
// A send is a coroutine on the caller's own io_context: it takes a pooled connection of that
// context (or makes one), writes the request head and body in one gathered write and feeds
// what arrives to Beast's parser until the head is complete. The body is then read by whoever
// holds the BodyStream, one socket read per call: nothing reads ahead of the reader, so a slow
// reader slows the upstream through TCP itself (back-pressure) and an open stream holds no
// more than what one read brought. The parser hands header fields and body bytes straight to
// their places (the head's list, the reader's string): no message object in between.
#include "http/client/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>

#include "http/client/errors.hpp"
#include "http/client/pool.hpp"
#include "http/client/proxy.hpp"
#include "http/client/request.hpp"
#include "http/client/tls.hpp"
#include "http/client/transfer.hpp"
#include "http/client/url.hpp"

namespace tollmark::http {

namespace detail {
namespace {

using SendResult = std::expected<Response, HttpError>;

Key key_for(const Url& url, const ProxyServer* proxy) {
    if (!proxy) return Key{url.https, url.host, url.port, {}, 0};
    if (!url.https) return Key{false, {}, 0, proxy->host, proxy->port};
    return Key{true, url.host, url.port, proxy->host, proxy->port};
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
    Sender(Transfer& t, const Url& url, const ProxyServer* proxy, std::string shown,
           const net::cancellation_state& cs)
        : t_(t), url_(url), proxy_(proxy), shown_(std::move(shown)), cs_(cs) {}

    net::awaitable<std::optional<HttpError>> connect();
    // TLS on the connection: SNI and the certificate checked against the host name.
    net::awaitable<std::optional<HttpError>> handshake();
    // A CONNECT tunnel through the proxy to the URL's host.
    net::awaitable<std::optional<HttpError>> tunnel();
    // `head` and `body` view the caller's strings, which live in its frame for the whole await.
    net::awaitable<Attempt> exchange(std::string_view head, std::string_view body);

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
            co_return connect_failure(std::string("could not resolve ") + (proxy_ ? "proxy " : "host ") +
                                      host + ": " + ec.message());
        }
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }

    error_code last;
    for (const auto& ep : endpoints) {
        if (auto stop = t_.stopped_before(cs_, Stage::Connect, shown_)) co_return stop;
        tcp::socket s(*t_.ioc);
        s.open(ep.protocol(), last);
        // Out of descriptors: the idle connections of this pool give theirs up first.
        if ((last == boost::system::errc::too_many_files_open ||
             last == boost::system::errc::too_many_files_open_in_system) &&
            t_.pool->shed_idle() > 0)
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
        co_return connect_failure(std::string("could not connect to ") + (proxy_ ? "proxy " : "") + where +
                                  ": " + (last ? last.message() : std::string("no address found")));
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
    expect_host(s, url_);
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
                co_return connect_failure(proxy +
                                          " answered the tunnel request with something other than HTTP");
            if (answer->is_header_done()) {
                const unsigned status = answer->head.status;
                if (status >= 100 && status < 200) {
                    fresh();
                    continue;
                }
                if (status > 299) {
                    std::string why = proxy;
                    why += " refused the tunnel to ";
                    why += to;
                    why += ": ";
                    why += std::to_string(status);
                    if (!answer->head.reason.empty()) {
                        why += ' ';
                        why += answer->head.reason;
                    }
                    co_return connect_failure(std::move(why));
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
            co_return connect_failure(proxy + (is_eof(ec)
                                                   ? " closed the connection instead of opening a tunnel"
                                                   : " did not answer the tunnel request: " + ec.message()));
        }
        c.commit(n);
    }
}

// Writes the request and reads until the final head is parsed. On failure the connection is
// closed by the caller.
net::awaitable<Attempt> Sender::exchange(std::string_view head, std::string_view body) {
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
        if (!t_.conn)
            co_return Attempt{transfer_error(Stage::Exchange, false, "the connection was closed", shown_)};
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
                    co_return Attempt{transfer_error(Stage::Exchange, false,
                                                     "the upstream answered 101 Switching Protocols to a "
                                                     "request that asked for no upgrade",
                                                     shown_)};
                }
                // An interim answer (100 Continue, 103 Early Hints): the real one follows.
                t_.parser.emplace(&t_.pending);
                continue;
            }
        }
        if (auto stop = t_.stopped_before(cs_, Stage::Exchange, shown_)) co_return Attempt{stop};
        if (!t_.conn)
            co_return Attempt{transfer_error(Stage::Exchange, false, "the connection was closed", shown_)};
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
    if (!pool)
        co_return std::unexpected(
            transfer_error(Stage::Exchange, false, "the HTTP client was shut down", shown));

    const auto* via = pools_.shared().proxies.for_url(*url);
    if (via && !*via) co_return std::unexpected(transfer_error(Stage::Connect, false, via->error(), shown));
    const ProxyServer* proxy = via ? &**via : nullptr;
    const std::string head = request_head(*url, proxy, req.headers, req.body.size());
    auto t = std::make_shared<Transfer>(pool, ctx);
    if (!pool->begin(*t))
        co_return std::unexpected(
            transfer_error(Stage::Exchange, false, "the HTTP client was shut down", shown));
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

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(ClientSettings s) {
    using std::chrono::seconds;
    if (s.total_timeout < seconds{0} || s.connect_timeout < seconds{0} || s.idle_timeout < seconds{0} ||
        s.keepalive_idle < seconds{0})
        return std::unexpected("HTTP client time settings must not be negative");
    if (s.max_answer_bytes == 0)
        return std::unexpected("the HTTP client's answer limit must be greater than 0");
    // Ten years: longer limits are no limit, and the clock arithmetic must not overflow.
    static constexpr long long kMost = 10LL * 365 * 24 * 3600;
    auto clamp = [](seconds v) { return std::min<long long>(v.count(), kMost); };
    detail::Limits limits;
    limits.answer = s.max_answer_bytes;
    limits.idle_total = s.max_idle_connections;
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
