// The outgoing client: one curl multi handle driven by the io_context's reactor.
//
// Callers never touch curl directly. A send starts its transfer on the caller's own thread
// and sleeps on a Waiter; whichever io thread finds one of curl's sockets ready runs curl for
// it, and curl's callbacks wake the waiters by posting their handlers to the handlers' own
// executors, so a coroutine always resumes where it was suspended. The multi handle, the easy
// handles and the response heads under construction live under the core's mutex; what the
// readers share with curl's callbacks lives under the transfer's own mutex (taken second,
// never the other way round).
#include "http/client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "http/client_errors.hpp"

namespace tollmark::http {

namespace net = boost::asio;

using SendResult = std::expected<Response, HttpError>;
using NextResult = std::expected<std::optional<std::string>, HttpError>;
using AllResult = std::expected<std::string, HttpError>;

namespace detail {

class Core;

// A suspended operation. The tracked executor keeps the caller's execution context from
// running out of work while the operation waits on curl. (Own type erasure rather
// than any_completion_handler, whose assignment recurses forever in Boost 1.81.)
template <class R>
class Waiter {
public:
    template <class Handler>
    Waiter(Handler&& h, std::uint64_t op_id)
        : id(op_id), impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

    // Always a post, never an inline call: curl's callbacks must not run user code, and an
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

enum class Op : std::uint8_t { Unpause, Remove };

}  // namespace detail

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    ~Transfer() { curl_slist_free_all(headers); }

    // Set before the transfer starts, read-only afterwards.
    std::weak_ptr<detail::Core> core;
    net::io_context* ioc = nullptr;  // the one its core runs on: the body is read there too
    detail::UrlHandle url;
    curl_slist* headers = nullptr;
    // Also released under the core's lock once curl is done with it (see deliver_head).
    std::string request_body;

    // Touched only under the core's lock.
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

    // Curl's callbacks, under the core's lock.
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

// One multi handle (with its own connection pool) per io_context, and everything curl touches
// behind one mutex. Curl is driven by that context's reactor: curl names the sockets and the
// time-out it wants watched, the sockets go into an epoll set of the core's own whose
// descriptor the reactor watches, and the io thread that sees it ready runs curl for the
// sockets that are. Callers start, unpause and stop their transfers on their own
// thread, so a request goes out without a hand-over to another thread; a server that runs one
// io_context per thread never shares a core between threads.
class Core : public std::enable_shared_from_this<Core> {
public:
    Core(CURLM* multi, Limits limits, net::io_context& ioc);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Starts the transfer, or fails it at once after shutdown.
    void start(const std::shared_ptr<Transfer>& t);
    void command(Op op, const std::shared_ptr<Transfer>& t);
    // Fails every outstanding operation and closes every connection. Idempotent. Runs while
    // the io_context is still whole: from the client, or when the context shuts down.
    void stop();
    bool stopped();

private:
    // Marks the thread as running curl for this core: commands issued from inside a curl
    // callback (which may not call curl) are kept and run once curl has returned.
    struct Inside {
        explicit Inside(Core* c) : prev(t_inside) { t_inside = c; }
        ~Inside() { t_inside = prev; }
        Core* prev;
    };
    static thread_local Core* t_inside;

    void handle(Op op, const std::shared_ptr<Transfer>& t);
    void add(const std::shared_ptr<Transfer>& t);
    void drive();
    void finish(CURL* easy, CURLcode rc);
    void detach(Transfer& t);
    void fail_before_start(Transfer& t, std::string_view why);
    bool configure(CURL* e, Transfer& t);
    void watch();
    void sockets_ready(std::uint64_t gen, boost::system::error_code ec);
    void timer_due(std::uint64_t gen);

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* sockp);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);

    std::mutex mu_;
    CURLM* multi_;
    Limits limits_;
    net::io_context* ioc_;
    // The sockets curl wants watched, in an epoll set of their own: curl may close a socket
    // without telling us first (one that never finished connecting), which an epoll set
    // shared with other sockets could not survive, since the number may be someone else's
    // by the time curl says it is gone.
    std::unique_ptr<net::posix::stream_descriptor> epoll_;
    bool watching_ = false;
    std::uint64_t watch_gen_ = 0;  // tells a cancelled wait's late completion from the current one
    std::unique_ptr<net::steady_timer> timer_;
    std::uint64_t timer_gen_ = 0;
    bool kick_ = false;  // curl asked for an immediate time-out run
    bool stopped_ = false;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
    std::vector<CURL*> spare_;
    std::vector<std::pair<Op, std::shared_ptr<Transfer>>> deferred_;
    std::vector<CURL*> unwatched_;  // transfers whose socket could not be watched
};

// Stops the cores of an io_context when the context shuts down, so that no core outlives the
// reactor its sockets and timer belong to, whichever of client and context goes first.
class CoreRegistry final : public net::execution_context::service {
public:
    static inline net::execution_context::id id;
    explicit CoreRegistry(net::execution_context& ctx) : net::execution_context::service(ctx) {}
    void add(const std::shared_ptr<Core>& c) {
        std::lock_guard lk(mu_);
        std::erase_if(cores_, [](const std::weak_ptr<Core>& w) { return w.expired(); });
        cores_.push_back(c);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Core>> cores;
        {
            std::lock_guard lk(mu_);
            cores.swap(cores_);
        }
        for (auto& w : cores)
            if (auto c = w.lock()) c->stop();
    }
    std::mutex mu_;
    std::vector<std::weak_ptr<Core>> cores_;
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
    if (auto c = core.lock()) c->command(op, shared_from_this());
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
// Transfer: curl's side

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
    // Once an answer has begun and the whole request went out, curl reads the request body no
    // more (it re-sends a request only before any answer): a long stream need not keep it.
    curl_off_t sent = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
        sent == static_cast<curl_off_t>(request_body.size())) {
        request_body = std::string();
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
// Core: curl on the io_context's reactor

namespace detail {

thread_local Core* Core::t_inside = nullptr;

Core::Core(CURLM* multi, Limits limits, net::io_context& ioc)
    : multi_(multi), limits_(limits), ioc_(&ioc), timer_(std::make_unique<net::steady_timer>(ioc)) {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    try {
        epoll_ = std::make_unique<net::posix::stream_descriptor>(ioc, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
}

Core::~Core() { stop(); }

void Core::start(const std::shared_ptr<Transfer>& t) {
    std::unique_lock lk(mu_);
    Inside in(this);
    if (stopped_) {
        lk.unlock();
        t->end(transfer_error(CURLE_ABORTED_BY_CALLBACK, {}, "the HTTP client was shut down",
                              display_url(t->url.get())));
        return;
    }
    try {
        add(t);
    } catch (...) {
        // Out of memory; the transfer either never started or its curl call will report.
    }
    drive();
}

void Core::command(Op op, const std::shared_ptr<Transfer>& t) {
    if (t_inside == this) {
        // From a curl callback (a handler destroyed while its completion was being posted):
        // curl may not be called from here, drive() runs it once curl has returned.
        deferred_.emplace_back(op, t);
        return;
    }
    std::lock_guard lk(mu_);
    Inside in(this);
    if (stopped_) return;
    handle(op, t);
    drive();
}

void Core::handle(Op op, const std::shared_ptr<Transfer>& t) {
    switch (op) {
        case Op::Unpause:
            if (t->easy) curl_easy_pause(t->easy, CURLPAUSE_CONT);
            break;
        case Op::Remove:
            if (t->easy) {
                // Removing a transfer in flight makes curl close its connection rather than
                // return it to the pool with a response half read.
                detach(*t);
                active_.erase(t.get());
            }
            break;
    }
}

// Runs what curl asked for since it was last called: an immediate time-out run, finished
// transfers, commands kept back from inside callbacks. Under the lock.
void Core::drive() {
    for (;;) {
        if (kick_) {
            kick_ = false;
            int running = 0;
            curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        }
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
        if (!unwatched_.empty()) {
            auto batch = std::move(unwatched_);
            unwatched_.clear();
            for (CURL* e : batch) {
                char* priv = nullptr;
                curl_easy_getinfo(e, CURLINFO_PRIVATE, &priv);
                auto it = active_.find(reinterpret_cast<Transfer*>(priv));
                if (it == active_.end() || it->second->easy != e) continue;
                std::shared_ptr<Transfer> t = std::move(it->second);
                active_.erase(it);
                FailurePoint at{t->head_delivered, t->connected};
                HttpError error = transfer_error(CURLE_OUT_OF_MEMORY, at, "could not watch the connection",
                                                 display_url(t->url.get()));
                detach(*t);
                t->end(std::move(error));
            }
            continue;
        }
        if (!deferred_.empty()) {
            auto batch = std::move(deferred_);
            deferred_.clear();
            for (auto& [op, t] : batch) {
                try {
                    if (!stopped_) handle(op, t);
                } catch (...) {
                }
            }
            continue;
        }
        if (!kick_) break;
    }
    if (active_.empty()) {
        // Nothing left to serve: no wait may keep the io_context busy.
        if (watching_) {
            watching_ = false;
            boost::system::error_code ec;
            epoll_->cancel(ec);
        }
    } else {
        watch();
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
        if (t->ended) return;  // cancelled before it started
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
    active_.emplace(t.get(), t);
    t->easy = e;
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
        t->easy = nullptr;
        active_.erase(t.get());
        curl_easy_cleanup(e);
        return fail_before_start(*t, "could not start the transfer");
    }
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

bool Core::stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
}

void Core::stop() {
    std::lock_guard lk(mu_);
    Inside in(this);
    if (stopped_) return;
    stopped_ = true;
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
    deferred_.clear();
    for (CURL* e : spare_) curl_easy_cleanup(e);
    spare_.clear();
    curl_multi_cleanup(std::exchange(multi_, nullptr));
    epoll_.reset();
    timer_.reset();
}

// ----- sockets and the timer

// Waits for the epoll set to have a ready socket, while there are transfers to serve: a
// wait pending with nothing to do would keep the io_context from ever running out of work.
void Core::watch() {
    if (watching_ || stopped_ || active_.empty()) return;
    watching_ = true;
    epoll_->async_wait(net::posix::descriptor_base::wait_read,
                       [self = weak_from_this(), gen = ++watch_gen_](boost::system::error_code ec) {
                           if (auto c = self.lock()) c->sockets_ready(gen, ec);
                       });
}

void Core::sockets_ready(std::uint64_t gen, boost::system::error_code ec) {
    std::lock_guard lk(mu_);
    Inside in(this);
    if (!watching_ || gen != watch_gen_) return;
    watching_ = false;
    if (stopped_) return;
    if (ec) {
        watch();
        return;
    }
    try {
        epoll_event events[64];
        int n = ::epoll_wait(epoll_->native_handle(), events, 64, 0);
        for (int i = 0; i < n; ++i) {
            int bits = 0;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) bits |= CURL_CSELECT_IN;
            if (events[i].events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
            if (events[i].events & EPOLLERR) bits |= CURL_CSELECT_ERR;
            int running = 0;
            // A socket an earlier action of this round closed is unknown to curl by now,
            // which curl ignores.
            curl_multi_socket_action(multi_, events[i].data.fd, bits, &running);
        }
        drive();
    } catch (...) {
        // Out of memory: the transfers' time limits still end them.
    }
}

void Core::timer_due(std::uint64_t gen) {
    std::lock_guard lk(mu_);
    Inside in(this);
    if (stopped_ || gen != timer_gen_) return;
    try {
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        drive();
    } catch (...) {
    }
}

int Core::on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
    auto* c = static_cast<Core*>(self);
    const int set = c->epoll_->native_handle();
    if (what == CURL_POLL_REMOVE) {
        // Fails harmlessly for a socket curl closed already: the set dropped it then.
        ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
        return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (errno != EEXIST || ::epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev) != 0) {
            // Only this transfer fails (an error return would make curl fail every transfer of
            // the pool); drive() ends it once curl has returned.
            try {
                c->unwatched_.push_back(easy);
            } catch (...) {
                return -1;
            }
        }
    }
    return 0;
}

int Core::on_timer(CURLM*, long timeout_ms, void* self) {
    auto* c = static_cast<Core*>(self);
    if (!c->timer_) return 0;
    ++c->timer_gen_;
    c->timer_->cancel();
    if (timeout_ms < 0) {
        c->kick_ = false;
        return 0;
    }
    if (timeout_ms == 0) {
        // Not from inside curl: drive() runs it as soon as curl returns.
        c->kick_ = true;
        return 0;
    }
    try {
        c->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
        c->timer_->async_wait([self = c->weak_from_this(), gen = c->timer_gen_](boost::system::error_code ec) {
            if (ec) return;
            if (auto core = self.lock()) core->timer_due(gen);
        });
    } catch (...) {
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The client

namespace {

// The io_context behind a coroutine's executor: the context itself or a strand of it.
net::io_context* io_context_of(const net::any_io_executor& ex) {
    if (auto* e = ex.target<net::io_context::executor_type>()) return &e->context();
    if (auto* st = ex.target<net::strand<net::io_context::executor_type>>()) return &st->get_inner_executor().context();
    return nullptr;
}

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

// The client's cores, one per io_context it has been used on.
class Cores {
public:
    explicit Cores(Limits limits) : limits_(limits) {}
    ~Cores() { stop_all(); }

    struct Refusal {
        CURLcode rc;
        const char* why;
    };
    std::expected<std::shared_ptr<Core>, Refusal> get(net::io_context* ctx) {
        if (!ctx) return std::unexpected(Refusal{CURLE_FAILED_INIT, "the HTTP client runs only on an io_context"});
        std::lock_guard lk(mu_);
        if (stopped_) return std::unexpected(Refusal{CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down"});
        for (auto it = cores_.begin(); it != cores_.end(); ++it) {
            if (it->first != ctx) continue;
            if (!it->second->stopped()) return it->second;
            // Stopped with its context; this is a new context at the same address.
            cores_.erase(it);
            break;
        }
        CURLM* multi = curl_multi_init();
        if (!multi) return std::unexpected(Refusal{CURLE_FAILED_INIT, "could not create a transfer pool"});
        // Enough pooled connections that 32+ concurrent requests to one upstream keep theirs.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 256L);
        std::shared_ptr<Core> core;
        try {
            core = std::make_shared<Core>(multi, limits_, *ctx);
        } catch (...) {
            curl_multi_cleanup(multi);
            throw;
        }
        // Registered after the core's timer exists, so the context shuts the core down before
        // its reactor and timers.
        net::use_service<CoreRegistry>(*ctx).add(core);
        cores_.emplace_back(ctx, core);
        return core;
    }

    void stop_all() {
        std::vector<std::pair<net::io_context*, std::shared_ptr<Core>>> cores;
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            cores.swap(cores_);
        }
        for (auto& [ctx, c] : cores) c->stop();
    }

private:
    std::mutex mu_;
    Limits limits_;
    bool stopped_ = false;
    std::vector<std::pair<net::io_context*, std::shared_ptr<Core>>> cores_;
};

struct SendInit {
    template <class Handler>
    void operator()(Handler&& handler, Cores* cores, OutgoingRequest req) const {
        auto parsed = parse_request_url(req.url);
        if (!parsed) return complete_now<SendResult>(std::forward<Handler>(handler), std::unexpected(parsed.error()));
        for (const auto& h : req.headers) {
            if (auto e = check_header(h))
                return complete_now<SendResult>(std::forward<Handler>(handler), std::unexpected(std::move(*e)));
        }

        auto t = std::make_shared<Transfer>();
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

        // The io_context the caller runs on is the one whose reactor watches curl's sockets.
        net::io_context* ctx = io_context_of(net::get_associated_executor(handler));
        std::expected<std::shared_ptr<Core>, Cores::Refusal> core;
        try {
            core = cores->get(ctx);
        } catch (...) {
            // Out of descriptors or memory for a new pool.
            core = std::unexpected(Cores::Refusal{CURLE_FAILED_INIT, "could not set up a transfer pool"});
        }
        if (!core) {
            return complete_now<SendResult>(std::forward<Handler>(handler),
                std::unexpected(transfer_error(core.error().rc, {}, core.error().why, display_url(t->url.get()))));
        }
        t->core = *core;
        t->ioc = ctx;
        std::uint64_t id = t->next_id++;
        auto slot = net::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelOp>(std::weak_ptr<Transfer>(t), id);
        t->head_waiter = make_waiter<SendResult>(std::forward<Handler>(handler), id);
        (*core)->start(t);
    }
};

// Why a body cannot be read from where it is asked for, if it cannot. A reader elsewhere than
// the io_context that sent the request would be woken through a context the transfer knows
// nothing of, which may be gone by then.
template <class Handler>
const char* unreadable_from(const Handler& handler, const std::shared_ptr<Transfer>& t) {
    if (!t) return "the body stream was moved away";
    if (io_context_of(net::get_associated_executor(handler)) != t->ioc)
        return "the body must be read on the io_context that sent the request";
    return nullptr;
}

struct NextInit {
    template <class Handler>
    void operator()(Handler&& handler, std::shared_ptr<Transfer> t) const {
        if (const char* why = unreadable_from(handler, t))
            return complete_now<NextResult>(std::forward<Handler>(handler), std::unexpected(body_misuse_error(why)));
        t->start_next(std::forward<Handler>(handler));
    }
};

struct AllInit {
    template <class Handler>
    void operator()(Handler&& handler, std::shared_ptr<Transfer> t) const {
        if (const char* why = unreadable_from(handler, t))
            return complete_now<AllResult>(std::forward<Handler>(handler), std::unexpected(body_misuse_error(why)));
        t->start_read_all(std::forward<Handler>(handler));
    }
};

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(Limits limits) : cores_(limits) {}
    void shutdown() override { cores_.stop_all(); }

    net::awaitable<SendResult> send(OutgoingRequest req) override {
        return net::async_initiate<const net::use_awaitable_t<>&, void(SendResult)>(
            SendInit{}, net::use_awaitable, &cores_, std::move(req));
    }

private:
    Cores cores_;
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

bool BodyStream::ready() const {
    if (!transfer_) return true;
    std::lock_guard lk(transfer_->mu);
    return !transfer_->buffer.empty() || transfer_->ended;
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

    detail::Limits limits;
    limits.total_ms = detail::clamp_ms(s.total_timeout);
    limits.connect_ms = detail::clamp_ms(s.connect_timeout);
    limits.max_age_s = detail::clamp_s(s.idle_timeout, 0);
    limits.keepalive_s = detail::clamp_s(s.keepalive_idle, 1);  // the kernel refuses 0

    try {
        return std::make_shared<detail::CurlClient>(limits);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("failed to create the HTTP client: ") + e.what());
    }
}

}  // namespace tollmark::http
