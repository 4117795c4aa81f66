// The outgoing client: one curl multi handle owned by one thread.
//
// Callers never touch curl. They hand transfers over through a small command queue (add,
// unpause, remove) and sleep on a Waiter; the curl thread wakes them by posting their handler
// to the handler's own executor, so a coroutine always resumes where it was suspended and
// never on the curl thread. Everything a caller and the curl thread both touch lives under
// the transfer's mutex; the easy handle and the response head under construction belong to
// the curl thread alone.
#include "http/client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "http/client_errors.hpp"

namespace tollmark::http {

namespace net = boost::asio;

using SendResult = std::expected<Response, HttpError>;
using NextResult = std::expected<std::optional<std::string>, HttpError>;
using AllResult = std::expected<std::string, HttpError>;

namespace detail {

class Core;

// A suspended operation. The tracked executor keeps the caller's execution context from
// running out of work while the operation waits on the curl thread. (Own type erasure rather
// than any_completion_handler, whose assignment recurses forever in Boost 1.81.)
template <class R>
class Waiter {
public:
    template <class Handler>
    Waiter(Handler&& h, std::uint64_t op_id)
        : id(op_id), impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

    // Always a post, never an inline call: the curl thread must not run user code, and an
    // operation that completes at once must not resume its caller inside the initiation.
    void complete(R result) {
        std::unique_ptr<Base> impl = std::move(impl_);
        impl->complete(std::move(result));
    }

    std::uint64_t id = 0;

private:
    struct Base {
        virtual ~Base() = default;
        virtual void complete(R result) = 0;
    };
    template <class H>
    struct Impl final : Base {
        template <class HH>
        explicit Impl(HH&& h)
            : work(net::prefer(net::get_associated_executor(h), net::execution::outstanding_work.tracked)),
              handler(std::forward<HH>(h)) {}
        void complete(R result) override {
            net::post(work, net::append(std::move(handler), std::move(result)));
        }
        net::any_io_executor work;
        H handler;
    };
    std::unique_ptr<Base> impl_;
};

template <class R, class Handler>
Waiter<R> make_waiter(Handler&& h, std::uint64_t id) {
    return Waiter<R>(std::forward<Handler>(h), id);
}

template <class R, class Handler>
void complete_now(Handler&& h, R result) {
    make_waiter<R>(std::forward<Handler>(h), 0).complete(std::move(result));
}

HttpError body_misuse_error(std::string cause) {
    HttpError e;
    e.message = "error reading a body from connection";
    e.causes.push_back(std::move(cause));
    e.body = true;
    return e;
}

enum class Op : std::uint8_t { Add, Unpause, Remove };

}  // namespace detail

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    ~Transfer() { curl_slist_free_all(headers); }

    // Set before the transfer is queued, read-only afterwards.
    std::weak_ptr<detail::Core> core;
    detail::UrlHandle url;
    curl_slist* headers = nullptr;
    std::string request_body;

    // The curl thread's own.
    CURL* easy = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    ResponseHead head;
    bool head_delivered = false;
    bool connected = false;
    // Mirrors `ended` for the header callback, which runs often and needs no more than this.
    std::atomic<bool> dropped{false};

    // Shared with the readers, under `mu`.
    mutable std::mutex mu;
    bool ended = false;  // nothing more will arrive: finished, failed, cancelled or dropped
    std::optional<HttpError> failure;
    std::string buffer;
    std::size_t peak_buffered = 0;
    std::uint64_t received = 0;
    bool paused = false;
    std::uint64_t next_id = 1;
    std::optional<detail::Waiter<SendResult>> head_waiter;
    std::optional<detail::Waiter<NextResult>> next_waiter;
    std::optional<detail::Waiter<AllResult>> all_waiter;

    template <class Handler>
    void start_next(Handler&& handler);
    template <class Handler>
    void start_read_all(Handler&& handler);

    // Either sets the transfer's end and wakes every waiter with it, or does nothing when the
    // transfer had already ended (a cancellation won the race).
    void end(std::optional<HttpError> error);
    void cancel(std::uint64_t id);
    void abandon();
    BodyStream::BufferStats stats() const;

    // Curl thread.
    void header_line(std::string_view line);
    void deliver_head();
    std::size_t body_data(const char* data, std::size_t n);

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
    static int on_prereq(void* self, char*, char*, int, int);

private:
    void post_command(detail::Op op);
    template <class Handler>
    void watch_cancellation(Handler& handler, std::uint64_t id);
};

namespace detail {

// Cancels one operation of a transfer. A signal emitted after that operation completed finds
// no waiter with its id and does nothing.
struct CancelOp {
    std::weak_ptr<Transfer> transfer;
    std::uint64_t id;
    void operator()(net::cancellation_type type) const {
        if (type == net::cancellation_type::none) return;
        if (auto t = transfer.lock()) t->cancel(id);
    }
};

struct Limits {
    long total_ms = 0;
    long connect_ms = 0;
    long max_age_s = 0;
    long keepalive_s = 0;
};

class Core {
public:
    Core(CURLM* multi, Limits limits) : multi_(multi), limits_(limits) {}
    ~Core() {
        stop();
        for (CURL* e : spare_) curl_easy_cleanup(e);
        curl_multi_cleanup(multi_);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void start() { thread_ = std::thread([this] { run(); }); }

    // Fails every outstanding operation, then ends the thread. Idempotent.
    void stop() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

    // False once the client is shutting down: the command will never run.
    bool enqueue(Op op, std::shared_ptr<Transfer> t) {
        bool wake;
        {
            std::lock_guard lk(mu_);
            if (stopping_) return false;
            wake = queue_.empty();
            queue_.push_back({op, std::move(t)});
        }
        // One wakeup per batch: the thread takes the whole queue each time it wakes.
        if (wake) curl_multi_wakeup(multi_);
        return true;
    }

private:
    struct Command {
        Op op;
        std::shared_ptr<Transfer> t;
    };

    void run();
    void handle(Command& c);
    void add(const std::shared_ptr<Transfer>& t);
    void finish(CURL* easy, CURLcode rc);
    void detach(Transfer& t);
    void fail_before_start(Transfer& t, std::string_view why);
    bool configure(CURL* e, Transfer& t);
    void shutdown_transfers();

    CURLM* multi_;
    Limits limits_;
    std::thread thread_;

    std::mutex mu_;
    std::vector<Command> queue_;
    bool stopping_ = false;

    // Curl thread only.
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
    std::vector<CURL*> spare_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Transfer: the reader's side

template <class Handler>
void Transfer::watch_cancellation(Handler& handler, std::uint64_t id) {
    auto slot = net::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<detail::CancelOp>(weak_from_this(), id);
}

template <class Handler>
void Transfer::start_next(Handler&& handler) {
    std::unique_lock lk(mu);
    if (next_waiter || all_waiter) {
        lk.unlock();
        detail::complete_now<NextResult>(std::forward<Handler>(handler),
            std::unexpected(detail::body_misuse_error("another read of this body is already waiting")));
        return;
    }
    if (!buffer.empty()) {
        std::string chunk;
        chunk.swap(buffer);
        bool resume = std::exchange(paused, false);
        lk.unlock();
        if (resume) post_command(detail::Op::Unpause);
        detail::complete_now<NextResult>(std::forward<Handler>(handler),
                                         std::optional<std::string>(std::move(chunk)));
        return;
    }
    if (ended) {
        NextResult r = failure ? NextResult(std::unexpected(*failure)) : NextResult(std::nullopt);
        lk.unlock();
        detail::complete_now<NextResult>(std::forward<Handler>(handler), std::move(r));
        return;
    }
    std::uint64_t id = next_id++;
    watch_cancellation(handler, id);
    next_waiter = detail::make_waiter<NextResult>(std::forward<Handler>(handler), id);
    bool resume = std::exchange(paused, false);
    lk.unlock();
    if (resume) post_command(detail::Op::Unpause);
}

template <class Handler>
void Transfer::start_read_all(Handler&& handler) {
    std::unique_lock lk(mu);
    if (next_waiter || all_waiter) {
        lk.unlock();
        detail::complete_now<AllResult>(std::forward<Handler>(handler),
            std::unexpected(detail::body_misuse_error("another read of this body is already waiting")));
        return;
    }
    if (ended) {
        AllResult r = failure ? AllResult(std::unexpected(*failure)) : AllResult(std::move(buffer));
        buffer = {};
        lk.unlock();
        detail::complete_now<AllResult>(std::forward<Handler>(handler), std::move(r));
        return;
    }
    std::uint64_t id = next_id++;
    watch_cancellation(handler, id);
    all_waiter = detail::make_waiter<AllResult>(std::forward<Handler>(handler), id);
    bool resume = std::exchange(paused, false);
    lk.unlock();
    if (resume) post_command(detail::Op::Unpause);
}

void Transfer::post_command(detail::Op op) {
    if (auto c = core.lock()) c->enqueue(op, shared_from_this());
}

void Transfer::end(std::optional<HttpError> error) {
    std::optional<detail::Waiter<SendResult>> hw;
    std::optional<detail::Waiter<NextResult>> nw;
    std::optional<detail::Waiter<AllResult>> aw;
    std::string all;
    {
        std::lock_guard lk(mu);
        if (ended) return;
        ended = true;
        paused = false;
        failure = error;
        hw.swap(head_waiter);
        nw.swap(next_waiter);  // a waiting reader implies an empty buffer
        if (all_waiter) {
            aw.swap(all_waiter);
            all.swap(buffer);
        }
    }
    dropped = true;
    if (hw) {
        // A head that never came: the caller of send() learns why (or, for a transfer that
        // ended without a head at all, gets a body error rather than nothing).
        hw->complete(std::unexpected(error ? *error : detail::body_misuse_error("no response head")));
    }
    if (nw) nw->complete(error ? NextResult(std::unexpected(*error)) : NextResult(std::nullopt));
    if (aw) aw->complete(error ? AllResult(std::unexpected(*error)) : AllResult(std::move(all)));
}

void Transfer::cancel(std::uint64_t id) {
    std::optional<detail::Waiter<SendResult>> hw;
    std::optional<detail::Waiter<NextResult>> nw;
    std::optional<detail::Waiter<AllResult>> aw;
    bool remove = false;
    {
        std::lock_guard lk(mu);
        if (head_waiter && head_waiter->id == id)
            hw.swap(head_waiter);
        else if (next_waiter && next_waiter->id == id)
            nw.swap(next_waiter);
        else if (all_waiter && all_waiter->id == id)
            aw.swap(all_waiter);
        else
            return;
        // A cancelled operation ends the transfer: what it was waiting for is gone, and the
        // connection cannot be reused with a response half read.
        remove = !ended;
        ended = true;
        paused = false;
        failure = detail::cancelled_error();
        buffer = {};
    }
    dropped = true;
    if (hw) hw->complete(std::unexpected(detail::cancelled_error()));
    if (nw) nw->complete(std::unexpected(detail::cancelled_error()));
    if (aw) aw->complete(std::unexpected(detail::cancelled_error()));
    if (remove) post_command(detail::Op::Remove);
}

void Transfer::abandon() {
    std::optional<detail::Waiter<NextResult>> nw;
    std::optional<detail::Waiter<AllResult>> aw;
    bool remove = false;
    {
        std::lock_guard lk(mu);
        remove = !ended;
        ended = true;
        paused = false;
        failure = detail::cancelled_error();
        buffer = {};
        // Only a reader sharing the stream with its destroyer can still be waiting here.
        nw.swap(next_waiter);
        aw.swap(all_waiter);
    }
    dropped = true;
    if (nw) nw->complete(std::unexpected(detail::cancelled_error()));
    if (aw) aw->complete(std::unexpected(detail::cancelled_error()));
    if (remove) post_command(detail::Op::Remove);
}

BodyStream::BufferStats Transfer::stats() const {
    std::lock_guard lk(mu);
    return {buffer.size(), peak_buffered, received, paused};
}

// ---------------------------------------------------------------------------------------------
// Transfer: the curl thread's side

namespace {

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": the status code and the reason phrase.
void parse_status_line(std::string_view line, ResponseHead& head) {
    head = {};
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view rest = line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    unsigned code = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
    if (ec != std::errc{}) return;
    head.status = code;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    head.reason = std::string(trim_ows(rest));
}

}  // namespace

void Transfer::header_line(std::string_view line) {
    if (head_delivered) return;  // trailers of a chunked body are not part of the head
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        parse_status_line(line, head);
        return;
    }
    if (line.empty()) {
        // The end of a head. An interim (1xx) head is dropped; the final one goes out now,
        // without waiting for the first body byte.
        if (head.status >= 200)
            deliver_head();
        else
            head = {};
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
        // An obsolete folded continuation line belongs to the header before it.
        auto more = trim_ows(line);
        if (!more.empty()) {
            head.headers.back().value += ' ';
            head.headers.back().value += more;
        }
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    head.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
}

void Transfer::deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    if (head.status == 0) {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        head.status = static_cast<unsigned>(code);
    }
    std::optional<detail::Waiter<SendResult>> w;
    {
        std::lock_guard lk(mu);
        w.swap(head_waiter);
    }
    if (w) w->complete(Response{std::move(head), BodyStream(shared_from_this())});
    head = {};
}

std::size_t Transfer::body_data(const char* data, std::size_t n) {
    if (!head_delivered) deliver_head();
    std::optional<detail::Waiter<NextResult>> w;
    std::string chunk;
    {
        std::lock_guard lk(mu);
        if (ended) return 0;  // nobody will read it: abort the transfer
        if (!next_waiter && !all_waiter && buffer.size() >= kBodyBufferLimit) {
            // curl keeps these bytes and offers them again once unpaused.
            paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        buffer.append(data, n);
        received += n;
        peak_buffered = std::max(peak_buffered, buffer.size());
        if (next_waiter) {
            // A waiting reader gets the bytes at once: no batching delay for event streams.
            w.swap(next_waiter);
            chunk.swap(buffer);
        }
    }
    if (w) w->complete(std::optional<std::string>(std::move(chunk)));
    return n;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    if (t->dropped.load(std::memory_order_relaxed)) return 0;
    try {
        t->header_line(std::string_view(data, n));
    } catch (...) {
        return 0;  // no exception may cross curl; aborting the transfer reports it
    }
    return n;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
        return t->body_data(data, size * count);
    } catch (...) {
        return 0;
    }
}

int Transfer::on_prereq(void* self, char*, char*, int, int) {
    static_cast<Transfer*>(self)->connected = true;
    return CURL_PREREQFUNC_OK;
}

// ---------------------------------------------------------------------------------------------
// Core: the curl thread

namespace detail {

void Core::run() {
    std::vector<Command> batch;
    for (;;) {
        bool stop;
        {
            std::lock_guard lk(mu_);
            batch.swap(queue_);
            stop = stopping_;
        }
        for (auto& c : batch) {
            try {
                handle(c);
            } catch (...) {
                // Out of memory while handling one command; the others still run.
            }
        }
        batch.clear();
        if (stop) break;

        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            CURL* e = m->easy_handle;
            CURLcode rc = m->data.result;
            try {
                finish(e, rc);
            } catch (...) {
            }
        }
        // Sleeps until a socket is ready, a curl timer is due, or enqueue() wakes it.
        curl_multi_poll(multi_, nullptr, 0, 10000, nullptr);
    }
    shutdown_transfers();
}

void Core::handle(Command& c) {
    Transfer& t = *c.t;
    switch (c.op) {
        case Op::Add:
            add(c.t);
            break;
        case Op::Unpause:
            if (t.easy) curl_easy_pause(t.easy, CURLPAUSE_CONT);
            break;
        case Op::Remove:
            if (t.easy) {
                // Removing a transfer in flight makes curl close its connection rather than
                // return it to the pool with a response half read.
                detach(t);
                active_.erase(&t);
            }
            break;
    }
}

bool Core::configure(CURL* e, Transfer& t) {
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_CURLU, t.url.get());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
    set(CURLOPT_POSTFIELDS, t.request_body.data());
    set(CURLOPT_HTTPHEADER, t.headers);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, limits_.total_ms);
    set(CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_ms);
    set(CURLOPT_MAXAGE_CONN, limits_.max_age_s);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, limits_.keepalive_s);
    set(CURLOPT_TCP_KEEPINTVL, limits_.keepalive_s);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // Bodies are relayed byte for byte: never decode them (and never ask for an encoding).
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // A proxy's CONNECT answer must not be taken for the response head.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    return ok;
}

void Core::fail_before_start(Transfer& t, std::string_view why) {
    t.end(transfer_error(CURLE_FAILED_INIT, {}, why, display_url(t.url.get())));
}

void Core::add(const std::shared_ptr<Transfer>& t) {
    {
        std::lock_guard lk(t->mu);
        if (t->ended) return;  // cancelled while queued
    }
    CURL* e = nullptr;
    if (!spare_.empty()) {
        e = spare_.back();
        spare_.pop_back();
    } else {
        e = curl_easy_init();
    }
    if (!e) return fail_before_start(*t, "could not create a transfer");
    if (!configure(e, *t)) {
        curl_easy_cleanup(e);
        return fail_before_start(*t, "could not configure the transfer");
    }
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
        curl_easy_cleanup(e);
        return fail_before_start(*t, "could not start the transfer");
    }
    t->easy = e;
    active_.emplace(t.get(), t);
}

void Core::detach(Transfer& t) {
    CURL* e = std::exchange(t.easy, nullptr);
    if (!e) return;
    curl_multi_remove_handle(multi_, e);
    // A reset handle keeps nothing of the transfer; reusing it saves an allocation per request.
    if (spare_.size() < 64) {
        curl_easy_reset(e);
        spare_.push_back(e);
    } else {
        curl_easy_cleanup(e);
    }
}

void Core::finish(CURL* easy, CURLcode rc) {
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto it = active_.find(reinterpret_cast<Transfer*>(priv));
    if (it == active_.end()) {
        curl_multi_remove_handle(multi_, easy);
        return;
    }
    std::shared_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);

    std::optional<HttpError> error;
    FailurePoint at{t->head_delivered, t->connected};
    if (rc != CURLE_OK) {
        error = transfer_error(rc, at, t->errbuf, display_url(t->url.get()));
    } else if (!t->head_delivered) {
        // curl accepts a connection that closes in the middle of the head; a head that never
        // ended is no answer.
        error = transfer_error(CURLE_GOT_NOTHING, at, "connection closed before the response head was complete",
                               display_url(t->url.get()));
    }
    detach(*t);
    t->end(std::move(error));
}

void Core::shutdown_transfers() {
    for (auto& [raw, t] : active_) {
        try {
            FailurePoint at{t->head_delivered, t->connected};
            HttpError e = transfer_error(CURLE_ABORTED_BY_CALLBACK, at, "the HTTP client was shut down",
                                         display_url(t->url.get()));
            detach(*t);
            t->end(std::move(e));
        } catch (...) {
            detach(*t);
        }
    }
    active_.clear();
}

// ---------------------------------------------------------------------------------------------
// The client

namespace {

long clamp_ms(std::chrono::seconds s) {
    // curl reads 0 as "no limit"; a limit of 0 s means that nothing gets through in time.
    constexpr std::int64_t ten_years = 10LL * 365 * 24 * 3600;
    std::int64_t secs = std::min<std::int64_t>(s.count(), ten_years);
    return secs <= 0 ? 1L : static_cast<long>(secs * 1000);
}

long clamp_s(std::chrono::seconds s, long least) {
    constexpr std::int64_t most = 10LL * 365 * 24 * 3600;
    return static_cast<long>(std::clamp<std::int64_t>(s.count(), least, most));
}

struct SendInit {
    template <class Handler>
    void operator()(Handler&& handler, std::shared_ptr<Core> core, OutgoingRequest req) const {
        auto parsed = parse_request_url(req.url);
        if (!parsed) return complete_now<SendResult>(std::forward<Handler>(handler), std::unexpected(parsed.error()));
        for (const auto& h : req.headers) {
            if (auto e = check_header(h))
                return complete_now<SendResult>(std::forward<Handler>(handler), std::unexpected(std::move(*e)));
        }

        auto t = std::make_shared<Transfer>();
        t->core = core;
        t->url = std::move(*parsed);
        t->request_body = std::move(req.body);
        auto add_line = [&t](const char* line) {
            curl_slist* next = curl_slist_append(t->headers, line);
            if (next) t->headers = next;
            return next != nullptr;
        };
        bool ok = add_line("content-type: application/json");
        for (const auto& h : req.headers) ok = ok && add_line(curl_header_line(h).c_str());
        ok = ok && add_line("Expect:");  // no 100-continue round trip before the body
        if (!ok) {
            HttpError e;
            e.message = "error building request";
            e.causes.push_back("out of memory");
            e.request = true;
            return complete_now<SendResult>(std::forward<Handler>(handler), std::unexpected(std::move(e)));
        }

        std::uint64_t id = t->next_id++;
        auto slot = net::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelOp>(std::weak_ptr<Transfer>(t), id);
        t->head_waiter = make_waiter<SendResult>(std::forward<Handler>(handler), id);
        if (!core->enqueue(Op::Add, t)) {
            t->end(transfer_error(CURLE_ABORTED_BY_CALLBACK, {}, "the HTTP client was shut down",
                                  display_url(t->url.get())));
        }
    }
};

struct NextInit {
    template <class Handler>
    void operator()(Handler&& handler, std::shared_ptr<Transfer> t) const {
        if (!t)
            return complete_now<NextResult>(std::forward<Handler>(handler),
                std::unexpected(body_misuse_error("the body stream was moved away")));
        t->start_next(std::forward<Handler>(handler));
    }
};

struct AllInit {
    template <class Handler>
    void operator()(Handler&& handler, std::shared_ptr<Transfer> t) const {
        if (!t)
            return complete_now<AllResult>(std::forward<Handler>(handler),
                std::unexpected(body_misuse_error("the body stream was moved away")));
        t->start_read_all(std::forward<Handler>(handler));
    }
};

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~CurlClient() override { core_->stop(); }
    void shutdown() override { core_->stop(); }

    net::awaitable<SendResult> send(OutgoingRequest req) override {
        return net::async_initiate<const net::use_awaitable_t<>&, void(SendResult)>(
            SendInit{}, net::use_awaitable, core_, std::move(req));
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Public surface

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
    return net::async_initiate<const net::use_awaitable_t<>&, void(NextResult)>(
        detail::NextInit{}, net::use_awaitable, transfer_);
}

net::awaitable<AllResult> BodyStream::read_all() {
    return net::async_initiate<const net::use_awaitable_t<>&, void(AllResult)>(
        detail::AllInit{}, net::use_awaitable, transfer_);
}

BodyStream::BufferStats BodyStream::buffer_stats() const {
    return transfer_ ? transfer_->stats() : BufferStats{};
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(ClientSettings s) {
    using std::chrono::seconds;
    if (s.total_timeout < seconds{0} || s.connect_timeout < seconds{0} || s.idle_timeout < seconds{0} ||
        s.keepalive_idle < seconds{0})
        return std::unexpected("HTTP client time settings must not be negative");

    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK)
        return std::unexpected(std::string("failed to initialise libcurl: ") + curl_easy_strerror(global));

    CURLM* multi = curl_multi_init();
    if (!multi) return std::unexpected("failed to create the HTTP client's transfer pool");
    // Enough pooled connections that 32+ concurrent requests to one upstream keep theirs.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 256L);

    detail::Limits limits;
    limits.total_ms = detail::clamp_ms(s.total_timeout);
    limits.connect_ms = detail::clamp_ms(s.connect_timeout);
    limits.max_age_s = detail::clamp_s(s.idle_timeout, 0);
    limits.keepalive_s = detail::clamp_s(s.keepalive_idle, 1);  // the kernel refuses 0

    std::shared_ptr<detail::Core> core;
    try {
        core = std::make_shared<detail::Core>(multi, limits);
    } catch (const std::exception& e) {
        curl_multi_cleanup(multi);
        return std::unexpected(std::string("failed to create the HTTP client: ") + e.what());
    }
    try {
        core->start();
        return std::make_shared<detail::CurlClient>(core);
    } catch (const std::exception& e) {
        core->stop();
        return std::unexpected(std::string("failed to start the HTTP client: ") + e.what());
    }
}

}  // namespace tollmark::http
