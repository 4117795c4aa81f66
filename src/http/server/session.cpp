// One connection: a coroutine that serves its requests in order (keep-alive) while connections
// run in parallel. Each request goes through the same steps: its head and body are read within
// their limits, the Host header is checked, a preflight is answered, the route is found, and
// the handler's answer is written whole or streamed, the connection watched meanwhile for the
// client going away when the route asks for that.
#include "http/server/session.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/server/access.hpp"
#include "http/server/stream_writer.hpp"
#include "log/log.hpp"

namespace tollmark::http::server_detail {

namespace bhttp = boost::beast::http;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Free room the read buffer gets while a request body comes in.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
// How long an idle keep-alive connection may wait for its next request, and a request body
// may take to arrive.
constexpr auto kReadTimeout = std::chrono::seconds(300);
// How long a request head may take once its first byte is in: a client that trickles its head
// holds a connection, and the connections are counted.
constexpr auto kHeadTimeout = std::chrono::seconds(30);
// A body at least this much larger than what is already in is read with the socket's low-water
// mark at its length: the kernel then wakes the connection once, when the whole body is there,
// rather than once per segment that arrives (a 150 KB body came in about four rounds through
// the event loop). Capped at the largest body accepted.
constexpr std::size_t kWholeBodyAfter = 16 * 1024;
// What the first read of a request takes at most (the rest of the head follows in later reads).
constexpr std::size_t kFirstRead = 16 * 1024;
// How long, and for how many bytes, a refused request's remainder is read and dropped.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8u << 20;
// What the disconnect watch reads at a time. Clients rarely send anything while their answer
// streams; every open stream holds this much.
constexpr std::size_t kWatchRead = 512;
// What a client may send ahead while its answer is still being relayed.
constexpr std::size_t kPipelineLimit = 64 * 1024;
// How long one write to a client may stall before the connection is given up.
constexpr auto kWriteTimeout = std::chrono::seconds(300);

template <class Body>
void set_headers(bhttp::response<Body>& res, const std::vector<Header>& headers) {
    for (const auto& h : headers) res.insert(h.name, h.value);
}

// Whether the request names a transfer coding other than chunked alone. The parser frames
// only "chunked" as a body; with any other coding it takes the request to have no body, and
// the body's bytes would then be read as the next request.
bool unreadable_transfer_coding(const bhttp::fields& fields) {
    auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return false;
    if (std::next(first) != last) return true;
    std::string_view v = first->value();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return !beast::iequals(v, "chunked");
}

// Lists a request as in flight from the moment its head is read until its answer is written
// (or the connection ends).
class InFlightGuard {
public:
    InFlightGuard(SessionHost& host, Home& home, beast::tcp_stream& stream) : host_(host), home_(home) {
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
        if (node_.cut) warn_cut();
        --home_.requests;
        host_.request_done();
    }
    ActiveRequest& node() { return node_; }

private:
    void warn_cut() const noexcept {
        try {
            const float secs =
                std::chrono::duration<float>(std::chrono::steady_clock::now() - node_.since).count();
            const bool read = node_.read;
            TM_WARN(kTarget, "Shutdown grace period over: ended {} {} after {:.1f}s{}",
                    read ? std::string_view(node_.method) : "a request",
                    read ? std::string_view(node_.path) : "being read", secs,
                    node_.streaming ? ", its stream cut short" : " without an answer");
            // NOLINTNEXTLINE(bugprone-empty-catch): out of memory; the line is lost, not the request's end
        } catch (...) {}
    }

    SessionHost& host_;
    Home& home_;
    ActiveRequest node_;
};

// One request, from its head to its answer: what the steps of a session hand on.
struct Exchange {
    bhttp::request_parser<bhttp::string_body> parser;
    std::optional<InFlightGuard> in_flight;  // from the moment the head is read
    std::shared_ptr<const AccessPolicy> access;
    ServerRequest req;
    unsigned version = 11;
    bool keep_alive = false;
    std::optional<std::string> allow;  // the allow-origin value of the answer, once known
};

// A connection and the steps of serving one request on it. The steps that take an Exchange
// take it by pointer: it lives in the session's frame for the whole of every step it awaits.
class Session {
public:
    Session(SessionHost& host, Home& home, tcp::socket socket, net::cancellation_signal* gone)
        : host_(host), home_(home), count_{host, home.open}, stream_(std::move(socket)), gone_(gone) {
        // Synchronous reads and writes on the socket return at once when they would wait; the
        // asynchronous ones are not affected.
        beast::error_code ignored;
        stream_.socket().non_blocking(true, ignored);
    }

    // The disconnect watch read the end of the connection and the bytes it kept are served:
    // there is nothing more to wait for.
    bool peer_gone() const { return peer_closed_ && buffer_.size() == 0; }
    // Room taken for a large body is given back while the connection waits for more.
    void give_back_room() {
        if (buffer_.capacity() > kBodyReadRoom / 4) buffer_.shrink_to_fit();
    }
    // After this answer, the connection ends: the client asked for it, or the server drains.
    bool closes_after(const Exchange& ex) const { return !ex.keep_alive || host_.draining(); }
    // What the client sent ahead during the last watched answer was partly dropped.
    bool overflowed() const { return overflowed_; }

    // Reads a request's head and body within their limits into `ex`. False when the
    // connection is over: closed, timed out, or the request refused and answered.
    net::awaitable<bool> read_request(Exchange* ex);
    // Runs the route's handler and writes its answer. False when the connection must end.
    net::awaitable<bool> answer(Exchange* ex, const Route* route);
    // Writes an answer with its whole body (only its head for a HEAD request); the error of
    // the write, if any.
    net::awaitable<beast::error_code> write_whole(ServerResponse res, unsigned version, bool keep_alive,
                                                  std::optional<std::string> allow_origin);
    // Runs the route's handler and writes its answer while watching for the client closing its
    // side of the connection, which cancels the answer (through the signal the connection's
    // requests run under). Bytes that arrive meanwhile (a pipelined request) are kept for the
    // next read. When the end of the connection was read, the session learns of it even if the
    // request finishes in that same moment, rather than wait on its next read until the idle
    // limit. False when the connection must end.
    net::awaitable<bool> answer_watched(Exchange* ex, const Route* route);
    // Ends a connection whose request was refused before it was read in full. Closing at once,
    // with the rest of the body still arriving, would make the kernel reset the connection and
    // the client could lose the answer before reading it: stop sending, then read and drop what
    // still comes for a short while, then close.
    net::awaitable<void> linger_close();

    void shutdown(tcp::socket::shutdown_type what) {
        beast::error_code ignored;
        stream_.socket().shutdown(what, ignored);
    }
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

private:
    // Counted by the accept loop; given back when the session ends, after its socket closed.
    struct Count {
        SessionHost& host;
        std::atomic<std::uint64_t>& here;
        ~Count() {
            --here;
            host.connection_closed();
        }
    };

    // Reads a body of `length` bytes, whose start may be in the read buffer, into the request.
    net::awaitable<beast::error_code> read_body(Exchange* ex, std::size_t length);
    // Waits until `bytes` more have arrived, the client closed or failed, or the read limit
    // went by (false). The socket's low-water mark holds the wake-up back until then; it must
    // be a wait, not a read: a read that took part of the bytes first would leave fewer to come
    // than the mark, and the wake-up would never come.
    net::awaitable<bool> wait_for(std::size_t bytes) {
        auto& socket = stream_.socket();
        beast::error_code ec;
        socket.set_option(net::socket_base::receive_low_watermark(static_cast<int>(bytes)), ec);
        if (ec) co_return true;  // the reads that follow take the body as it comes
        net::steady_timer limit(socket.get_executor(), kReadTimeout);
        auto r = co_await (socket.async_wait(tcp::socket::wait_read, tuple_awaitable) ||
                           limit.async_wait(tuple_awaitable));
        socket.set_option(net::socket_base::receive_low_watermark(1), ec);
        co_return r.index() == 0;
    }
    // Answers a request that could not be read (a body or head over its limit, or not HTTP)
    // and ends the connection.
    net::awaitable<void> refuse(Exchange* ex, beast::error_code ec);
    // What a request gets, from its head alone, when its body must not be read: its framing
    // cannot be read, or a browser page that may not use this server sends it.
    std::optional<ServerResponse> refused_by_head(const Exchange& ex) const;
    // Takes what the parser read into the request the handler sees.
    void take_request(Exchange* ex);
    // Writes a streamed answer as its chunks come. False when the connection must end.
    net::awaitable<bool> write_streamed(ServerResponse res, Exchange* ex);
    // The disconnect watch: a plain read on the socket beside the answer, not a coroutine of
    // its own (two more coroutines and a group to join them cost every request several rounds
    // through the event loop).
    // What the session, once its answer is out, waits on: the watch's read resumes it. Owned by
    // the read's handler, not by the session: a session that waits holds no reference to itself
    // (when the event loop is torn down with the read pending, the handler's end frees both).
    struct WatchWaiter {
        std::move_only_function<void()> resume;
    };
    void arm_watch(std::shared_ptr<WatchWaiter> waiter);
    void watch_read(std::shared_ptr<WatchWaiter> waiter, bool kept, beast::error_code ec, std::size_t n);
    // Parses what the read buffer holds, reading more only when that is not enough, until
    // `done(parser)` holds; the error, if any, as Beast's reads would give it. Beast's own
    // reads hand even a message already in the buffer on through the event loop, once for
    // the head and once for the body.
    template <class Done>
    net::awaitable<beast::error_code> parse(bhttp::request_parser<bhttp::string_body>* parser, Done done);

    SessionHost& host_;
    Home& home_;
    Count count_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    // A HEAD request gets the headers its GET would have, Content-Length included, and no body.
    bool head_request_ = false;
    bool peer_closed_ = false;
    bool overflowed_ = false;
    bool first_read_ = true;  // nothing was read from the connection yet
    // Emitted when the client goes while an answer is under way.
    net::cancellation_signal* gone_;
    bool answering_ = false;      // an answer is under way: the watch reads on
    bool watch_pending_ = false;  // the watch's read has not completed yet
    // The waiter of the watch's pending read; null when none is pending.
    WatchWaiter* waiter_ = nullptr;
    std::array<char, kWatchRead> scratch_{};
};

template <class Done>
net::awaitable<beast::error_code> Session::parse(bhttp::request_parser<bhttp::string_body>* parser,
                                                 Done done) {
    auto& p = *parser;
    for (;;) {
        if (done(p)) co_return beast::error_code{};
        if (buffer_.size() > 0) {
            beast::error_code ec;
            const std::size_t used = p.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (!ec && used > 0) continue;
            if (ec && ec != bhttp::error::need_more) co_return ec;
        }
        const std::size_t room = beast::read_size(buffer_, 64 * 1024);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), tuple_awaitable);
        buffer_.commit(n);
        if (ec == net::error::eof) {
            // The end of the connection: the end of a message that runs until then, a message
            // cut short, or no message at all.
            if (!p.got_some()) co_return bhttp::error::end_of_stream;
            beast::error_code end;
            p.put_eof(end);
            co_return end;
        }
        if (ec) co_return ec;
    }
}

net::awaitable<bool> Session::read_request(Exchange* ex) {
    auto& parser = ex->parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    if (buffer_.size() == 0 && first_read_) {
        // A new connection's request is mostly there by the time the session starts, and its
        // read buffer has no room yet (an asynchronous read would take 512 bytes, then go round
        // the event loop for the rest): it is read whole through the thread's scratch buffer,
        // and the read buffer takes what came, no more.
        first_read_ = false;
        thread_local std::array<char, kFirstRead> first;
        beast::error_code rec;
        const std::size_t n = stream_.socket().read_some(net::buffer(first), rec);
        if (!rec) {
            net::buffer_copy(buffer_.prepare(n), net::buffer(first.data(), n));
            buffer_.commit(n);
        } else if (rec != net::error::would_block) {
            // Closed or reset: nothing to answer.
            shutdown(tcp::socket::shutdown_both);
            co_return false;
        }
    }
    if (buffer_.size() == 0) {
        // An idle connection may wait long for its next request; once the request's first
        // byte is in, its head must follow within kHeadTimeout.
        stream_.expires_after(kReadTimeout);
        auto [fec, fn] = co_await stream_.async_read_some(
            buffer_.prepare(beast::read_size(buffer_, kFirstRead)), tuple_awaitable);
        if (fec) {
            // Closed, timed out or reset: nothing to answer.
            shutdown(tcp::socket::shutdown_both);
            co_return false;
        }
        buffer_.commit(fn);
    }
    stream_.expires_after(kHeadTimeout);
    beast::error_code ec = co_await parse(&parser, [](const auto& p) { return p.is_header_done(); });
    if (!ec) {
        ex->in_flight.emplace(host_, home_, stream_);
        stream_.expires_after(kReadTimeout);
    }
    ex->access = host_.current_policy();
    if (!ec) {
        if (auto res = refused_by_head(*ex)) {
            // The body is not read: the connection ends after the answer.
            if (!co_await write_whole(std::move(*res), parser.get().version(), false, std::nullopt))
                co_await linger_close();
            co_return false;
        }
    }
    if (!ec && parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
        // The client waits for a go-ahead before sending a large body.
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
        auto [wec, wn] = co_await bhttp::async_write(stream_, cont, tuple_awaitable);
        if (wec) co_return false;
    }
    if (!ec && !parser.is_done()) {
        const auto length = parser.content_length_remaining();
        if (length && *length >= buffer_.size() + kWholeBodyAfter) {
            // A large body of known length goes straight into the request's body: one wake-up
            // when it is all there, one read, and no copy through the read buffer.
            ec = co_await read_body(ex, static_cast<std::size_t>(*length));
        } else {
            // A read takes no more than the buffer's free room, and the parser empties the
            // buffer as it goes: left at the size the head needed, a body would come in reads
            // of 512 bytes. With room for the body it takes a few.
            const std::uint64_t rest = length.value_or(kBodyReadRoom);
            buffer_.reserve(buffer_.size() +
                            static_cast<std::size_t>(std::min<std::uint64_t>(rest, kBodyReadRoom)));
            parser.eager(true);
            ec = co_await parse(&parser, [](const auto& p) { return p.is_done(); });
        }
    }
    if (ec) {
        if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
            ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
            // Closed, timed out or reset: nothing to answer.
            shutdown(tcp::socket::shutdown_both);
            co_return false;
        }
        co_await refuse(ex, ec);
        co_return false;
    }
    stream_.expires_never();
    take_request(ex);
    co_return true;
}

net::awaitable<beast::error_code> Session::read_body(Exchange* ex, std::size_t length) {
    std::string& body = ex->parser.get().body();
    // Not zeroed first: every byte is read into before anything looks at the body, and a body
    // cut short is thrown away.
    body.resize_and_overwrite(length, [](char*, std::size_t n) { return n; });
    // What came with the head is the body's start (the body is longer than the read buffer's
    // contents, so nothing after it is there yet).
    const std::size_t have = buffer_.size();
    net::buffer_copy(net::buffer(body.data(), have), buffer_.data());
    buffer_.consume(have);
    if (!co_await wait_for(length - have)) co_return beast::error::timeout;
    // Reads of its own rather than async_read, which reads 64 KiB at a time.
    for (std::size_t got = have; got < length;) {
        auto [ec, n] =
            co_await stream_.async_read_some(net::buffer(body.data() + got, length - got), tuple_awaitable);
        // A client that ends its side before the whole body is there sent a request cut
        // short, as the parser would have said.
        if (ec == net::error::eof) co_return bhttp::error::partial_message;
        if (ec) co_return ec;
        got += n;
    }
    co_return beast::error_code{};
}

net::awaitable<void> Session::refuse(Exchange* ex, beast::error_code ec) {
    ServerResponse res;
    if (ec == bhttp::error::body_limit) {
        res = ServerResponse::text(413, "Failed to buffer the request body: length limit exceeded");
    } else if (ec == bhttp::error::header_limit) {
        res = ServerResponse::empty(431);
    } else {
        res = ServerResponse::empty(400);
    }
    const auto& parser = ex->parser;
    std::optional<std::string> allow;
    if (parser.is_header_done()) {
        auto o = parser.get()[bhttp::field::origin];
        allow = allowed_origin(*ex->access,
                               o.empty() && parser.get().find(bhttp::field::origin) == parser.get().end()
                                   ? std::nullopt
                                   : std::optional<std::string_view>(o));
    } else if (ex->access->any_origin) {
        allow = "*";
    }
    if (!co_await write_whole(std::move(res), 11, false, std::move(allow))) co_await linger_close();
}

std::optional<ServerResponse> Session::refused_by_head(const Exchange& ex) const {
    const auto& msg = ex.parser.get();
    if (unreadable_transfer_coding(msg)) {
        TM_INFO(kTarget, "Request refused: status=400 reason=unsupported Transfer-Encoding");
        return ServerResponse::text(400, "Unsupported Transfer-Encoding: only chunked is accepted");
    }
    // A web page can send a POST to any address without asking first (a form, a beacon, a
    // no-cors fetch): it could not read the answer, but the request would still spend the
    // configured keys. Clients that are not browsers send no Origin.
    if (msg.method() == bhttp::verb::post) {
        if (auto it = msg.find(bhttp::field::origin); it != msg.end()) {
            const std::string_view origin = it->value();
            if (!allowed_origin(*ex.access, origin)) {
                TM_INFO(kTarget, "Request refused: status=403 reason=origin {} is not allowed", origin);
                return forbidden_origin_answer(origin);
            }
        }
    }
    return std::nullopt;
}

void Session::take_request(Exchange* ex) {
    auto& msg = ex->parser.get();
    ex->version = msg.version();
    ex->keep_alive = msg.keep_alive();
    head_request_ = msg.method() == bhttp::verb::head;

    ServerRequest& req = ex->req;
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
    ex->in_flight->node().method = req.method;
    ex->in_flight->node().path = req.path;
    ex->in_flight->node().read = true;
}

net::awaitable<beast::error_code> Session::write_whole(ServerResponse res, unsigned version, bool keep_alive,
                                                       std::optional<std::string> allow_origin) {
    add_cors(res, allow_origin);
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
    set_headers(out, res.headers);
    out.body() = std::move(res.body);
    // A draining server closes every connection after its answer.
    out.keep_alive(keep_alive && !host_.draining());
    out.prepare_payload();
    stream_.expires_after(kWriteTimeout);
    if (head_request_) {
        bhttp::response_serializer<bhttp::string_body> sr{out};
        auto [hec, hn] = co_await bhttp::async_write_header(stream_, sr, tuple_awaitable);
        co_return hec;
    }
    // What the socket takes at once is written at once: an answer that fits in it (nearly
    // every one) then needs no round through the event loop.
    bhttp::response_serializer<bhttp::string_body> sr{out};
    beast::error_code ec;
    bhttp::write(stream_.socket(), sr, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        auto [aec, n] = co_await bhttp::async_write(stream_, sr, tuple_awaitable);
        ec = aec;
    }
    co_return ec;
}

net::awaitable<bool> Session::answer(Exchange* ex, const Route* route) {
    ServerResponse res = co_await route->handler(ex->req);
    if (!res.stream) {
        co_return !(co_await write_whole(std::move(res), ex->version, ex->keep_alive, std::move(ex->allow)));
    }
    co_return co_await write_streamed(std::move(res), ex);
}

net::awaitable<bool> Session::write_streamed(ServerResponse res, Exchange* ex) {
    ex->in_flight->node().streaming = true;
    ++home_.streams;
    struct Streams {
        std::atomic<std::uint64_t>& n;
        ~Streams() { --n; }
    } streams{home_.streams};
    add_cors(res, ex->allow);
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), ex->version};
    set_headers(head, res.headers);
    // HTTP/1.0 has no chunked framing: the body runs until the connection closes.
    const bool chunked = ex->version >= 11;
    head.keep_alive(ex->keep_alive && chunked && !host_.draining());
    head.chunked(chunked);
    // What is ready goes out in one write: the head with the chunks already received (and the
    // end, when that is known too). Nothing waits for more than that: before waiting for the
    // upstream, whatever is pending is written.
    StreamWriter out(chunked);
    out.add_head(head);
    if (head_request_) {
        stream_.expires_after(kWriteTimeout);
        co_await out.flush(&stream_);
        co_return false;
    }
    for (;;) {
        if (out.pending() && (!res.stream->ready() || out.full())) {
            stream_.expires_after(kWriteTimeout);
            if (co_await out.flush(&stream_)) co_return false;
        }
        auto item = co_await res.stream->next();
        if (!item) {
            // The upstream broke off: end the response without its last chunk so the client
            // can tell a cut stream from a finished one.
            stream_.expires_after(kWriteTimeout);
            co_await out.flush(&stream_);
            co_return false;
        }
        if (!*item) {
            out.add_end();
            stream_.expires_after(kWriteTimeout);
            if (co_await out.flush(&stream_)) co_return false;
            if (!chunked) {
                // Closing the connection ends the body.
                shutdown(tcp::socket::shutdown_send);
                co_return false;
            }
            co_return true;
        }
        out.add_chunk(std::move(**item));
    }
}

void Session::arm_watch(std::shared_ptr<WatchWaiter> waiter) {
    // Bytes the client sends ahead are kept for its next request, up to kPipelineLimit.
    // Beyond that they are read and dropped, so that a client that leaves is still noticed;
    // the connection then ends with this answer, since its next request is incomplete.
    const bool keep = buffer_.size() < kPipelineLimit;
    watch_pending_ = true;
    waiter_ = waiter.get();
    auto on_read = [this, keep, w = std::move(waiter)](beast::error_code ec, std::size_t n) mutable {
        watch_read(std::move(w), keep, ec, n);
    };
    auto& socket = stream_.socket();
    if (keep) {
        socket.async_read_some(buffer_.prepare(kWatchRead), on_read);
    } else {
        socket.async_read_some(net::buffer(scratch_), on_read);
    }
}

void Session::watch_read(std::shared_ptr<WatchWaiter> waiter, bool kept, beast::error_code ec,
                         std::size_t n) {
    watch_pending_ = false;
    waiter_ = nullptr;
    if (!ec) {
        if (kept) {
            buffer_.commit(n);
        } else {
            overflowed_ = true;
        }
        if (answering_) {
            arm_watch(std::move(waiter));
            return;
        }
    } else {
        peer_closed_ = ec != net::error::operation_aborted;
        // Gone, reset, or cut by a drain while the answer runs: the answer ends.
        if (answering_) gone_->emit(net::cancellation_type::terminal);
    }
    // Last: resuming the session may end it.
    if (waiter->resume) {
        auto resume = std::move(waiter->resume);
        resume();
    }
}

net::awaitable<bool> Session::answer_watched(Exchange* ex, const Route* route) {
    overflowed_ = false;
    answering_ = true;
    arm_watch(std::make_shared<WatchWaiter>());
    bool ok = false;
    // Any other failure goes on once the watch has ended: its read's handler uses the session.
    std::exception_ptr failure;
    try {
        ok = co_await answer(ex, route);
    } catch (const boost::system::system_error& e) {
        // The cancellation reached the answer at one of its waits.
        if (e.code() != net::error::operation_aborted) failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    const bool cancelled = !!(co_await net::this_coro::cancellation_state).cancelled();
    answering_ = false;
    // Every request starts with a state that was not cancelled.
    co_await net::this_coro::reset_cancellation_state();
    if (watch_pending_) {
        // The answer is out: the watch ends, and its read is waited for, which may still
        // bring bytes of the next request.
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
        co_await net::async_initiate<decltype(net::use_awaitable), void()>(
            [w = waiter_](auto handler) {
                w->resume = [h = std::move(handler)]() mutable { std::move(h)(); };
            },
            net::use_awaitable);
    }
    if (failure) std::rethrow_exception(failure);
    co_return ok && !cancelled;
}

net::awaitable<void> Session::linger_close() {
    shutdown(tcp::socket::shutdown_send);
    stream_.expires_after(kLingerTime);
    std::array<char, 16384> sink;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
        auto [ec, n] = co_await stream_.async_read_some(net::buffer(sink), tuple_awaitable);
        if (ec) break;
        dropped += n;
    }
    beast::error_code ignored;
    stream_.socket().close(ignored);
}

}  // namespace

const Route* find_route(const std::vector<Route>& routes, std::string_view path) {
    for (const auto& r : routes) {
        if (!r.prefix && r.path == path) return &r;
    }
    for (const auto& r : routes) {
        if (r.prefix && path.size() > r.path.size() && path.starts_with(r.path)) return &r;
    }
    return nullptr;
}

namespace {
net::awaitable<void> serve_requests(SessionHost* host, Home* home, tcp::socket socket,
                                    net::cancellation_signal* gone) {
    Session s(*host, *home, std::move(socket), gone);
    for (;;) {
        if (s.peer_gone()) break;
        s.give_back_room();
        Exchange ex;
        if (!co_await s.read_request(&ex)) co_return;
        const ServerRequest& req = ex.req;

        if (!host_count_sound(req, ex.version)) {
            auto res = ServerResponse::text(400, "A request must carry exactly one Host header");
            if (co_await s.write_whole(std::move(res), ex.version, false, std::nullopt)) co_return;
            break;
        }
        // Host check first: a page on a re-bound name must not reach anything.
        if (auto named = req.header("host"); named && !host_allowed(*ex.access, *named)) {
            auto res = ServerResponse::text(
                403, fmt::format("Host \"{}\" is not allowed. To accept requests for this host name, "
                                 "add it to server.allowed_hosts in the configuration.",
                                 *named));
            if (co_await s.write_whole(std::move(res), ex.version, ex.keep_alive, std::nullopt)) co_return;
            if (s.closes_after(ex)) break;
            continue;
        }

        ex.allow = allowed_origin(*ex.access, req.header("origin"));

        if (req.method == "OPTIONS") {
            // Preflight: answered here, the handler never runs.
            if (co_await s.write_whole(preflight_answer(), ex.version, ex.keep_alive, std::move(ex.allow)))
                co_return;
            if (s.closes_after(ex)) break;
            continue;
        }

        const Route* route = find_route(host->routes(), req.path);
        if (!route) {
            if (co_await s.write_whole(ServerResponse::empty(404), ex.version, ex.keep_alive,
                                       std::move(ex.allow)))
                co_return;
            if (s.closes_after(ex)) break;
            continue;
        }

        bool ok = false;
        if (route->cancel_on_disconnect) {
            ok = co_await s.answer_watched(&ex, route);
            if (ok && s.overflowed()) {
                // The answer is out; what came after it was partly dropped, so the connection
                // ends here, gently enough that the client still reads all of the answer.
                co_await s.linger_close();
                co_return;
            }
        } else {
            ok = co_await s.answer(&ex, route);
        }
        if (!ok) {
            s.close();
            co_return;
        }
        if (s.closes_after(ex)) break;
    }
    s.shutdown(tcp::socket::shutdown_send);
}
}  // namespace

net::awaitable<void> serve_connection(SessionHost* host, Home* home, tcp::socket socket) {
    // The connection's requests run under a cancellation slot of their own, through which the
    // disconnect watch ends the answer under way.
    net::cancellation_signal gone;
    co_await net::co_spawn(co_await net::this_coro::executor,
                           serve_requests(host, home, std::move(socket), &gone),
                           net::bind_cancellation_slot(gone.slot(), net::use_awaitable));
}

}  // namespace tollmark::http::server_detail
