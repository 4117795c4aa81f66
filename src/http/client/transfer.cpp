#include "http/client/transfer.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>

#include "http/client/pool.hpp"

namespace tollmark::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using detail::Clock;
using detail::error_code;

using NextResult = std::expected<std::optional<std::string>, HttpError>;
using AllResult = std::expected<std::string, HttpError>;

namespace {

// What read_all reserves at most ahead of the bytes, whatever length an answer announces:
// beyond it the buffer grows as the bytes come.
constexpr std::size_t kMostReserved = 64u << 20;

std::string seconds_text(long long s) { return std::to_string(s) + (s == 1 ? " second" : " seconds"); }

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
    // A complete body has no connection: any executor may read it.
    if (t->ioc && detail::io_context_of(ex) != t->ioc)
        return "the body must be read on the io_context that sent the request";
    if (t->reading) return "another read of this body is already waiting";
    return nullptr;
}

}  // namespace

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

std::optional<HttpError> Transfer::stopped_by(const error_code& ec, detail::Stage stage,
                                              std::string_view shown) {
    const auto& limits = pool->limits();
    switch (abort.load()) {
        case detail::Abort::Timeout:
            if (idle_limit) {
                return detail::transfer_error(stage, true, "nothing arrived for " + seconds_text(idle_s),
                                              shown);
            }
            return detail::transfer_error(
                stage, true, "the time limit of " + seconds_text(limits.total_s) + " ran out", shown);
        case detail::Abort::ConnectTimeout:
            return detail::transfer_error(stage, true,
                                          "no connection within " + seconds_text(limits.connect_s), shown);
        case detail::Abort::Shutdown:
            return detail::transfer_error(stage, false, "the HTTP client was shut down", shown);
        case detail::Abort::None: break;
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
        if (ec)
            return detail::transfer_error(detail::Stage::Body, false,
                                          "invalid response body: " + ec.message(), {});
        if (used == 0) break;
    }
    peak_buffered = std::max(peak_buffered, pending.size());
    return std::nullopt;
}

net::awaitable<std::optional<HttpError>> Transfer::pull(net::cancellation_state cs) {
    // A stream's limit is the silence of the upstream while the reader waits, not how long the
    // reader took to ask again.
    if (idle_limit && abort.load() == detail::Abort::None) pool->refresh(*this, Clock::now() + *idle_limit);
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
        auto e = detail::transfer_error(detail::Stage::Body, false,
                                        "could not read the body: " + ec.message(), {});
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

// ---------------------------------------------------------------------------------------------
// BodyStream

BodyStream::BodyStream(std::shared_ptr<Transfer> t) : transfer_(std::move(t)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;

BodyStream BodyStream::complete(std::string bytes, std::optional<HttpError> failure) {
    auto t = std::make_shared<Transfer>(nullptr, nullptr);
    t->pending = std::move(bytes);
    t->ended = true;
    t->failure = std::move(failure);
    return BodyStream(std::move(t));
}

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
    if (!t->pool) co_return all;  // a complete body: nothing more to read, no limit to keep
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
    if (length) all.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMostReserved)));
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

void BodyStream::set_idle_timeout(std::chrono::seconds idle) {
    if (!transfer_ || transfer_->ended) return;
    transfer_->idle_limit = std::chrono::duration_cast<detail::Clock::duration>(idle);
    transfer_->idle_s = idle.count();
    if (transfer_->abort.load() == detail::Abort::None)
        transfer_->pool->refresh(*transfer_, Clock::now() + *transfer_->idle_limit);
}

bool BodyStream::ready() const { return !transfer_ || !transfer_->pending.empty() || transfer_->ended; }

}  // namespace tollmark::http
