#include "http/client/pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "http/client/transfer.hpp"

namespace tollmark::http::detail {

namespace {

// A pooled connection keeps a read buffer up to this size; a larger one is given back.
constexpr std::size_t kKeptBuffer = 16 * 1024;
// Idle connections kept per pool, the oldest closed first.
constexpr std::size_t kIdleLimit = 256;

}  // namespace

net::io_context* io_context_of(const net::any_io_executor& ex) {
    if (auto* e = ex.target<net::io_context::executor_type>()) return &e->context();
    if (auto* st = ex.target<net::strand<net::io_context::executor_type>>())
        return &st->get_inner_executor().context();
    return nullptr;
}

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

Pool::Pool(net::io_context& ioc, std::shared_ptr<Shared> shared)
    : ioc_(&ioc), shared_(std::move(shared)), limits_(shared_->limits), timer_(std::in_place, ioc) {}

Pool::~Pool() {
    std::lock_guard lk(mu_);
    drop_idle(0, idle_.size());
}

void Pool::drop_idle(std::size_t first, std::size_t last) {
    if (first >= last) return;
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(first),
                idle_.begin() + static_cast<std::ptrdiff_t>(last));
    shared_->idle -= last - first;
}

std::size_t Pool::shed_idle() {
    std::lock_guard lk(mu_);
    const std::size_t n = idle_.size();
    drop_idle(0, n);
    return n;
}

bool Pool::begin(Transfer& t) {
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

void Pool::end(Transfer& t) {
    std::lock_guard lk(mu_);
    unlink(t);
    unlink_connecting(t);
    arm();
}

void Pool::set_active(Transfer& t, bool on) {
    std::lock_guard lk(mu_);
    if (!t.listed || t.active == on) return;
    t.active = on;
    on ? ++active_count_ : --active_count_;
    arm();
}

void Pool::refresh(Transfer& t, Clock::time_point due) {
    std::lock_guard lk(mu_);
    if (!t.listed) return;
    const bool active = t.active;
    unlink(t);
    t.deadline = due;
    // The list stays in deadline order: most renewals land at the end, so the walk back is short.
    Transfer* after = tail_;
    while (after && after->deadline > due) after = after->prev;
    t.prev = after;
    t.next = after ? after->next : head_;
    (t.next ? t.next->prev : tail_) = &t;
    (after ? after->next : head_) = &t;
    t.listed = true;
    if (active) {
        t.active = true;
        ++active_count_;
    }
    arm();
}

void Pool::connecting(Transfer& t, bool on) {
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

std::unique_ptr<Conn> Pool::take(const Key& key) {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    for (std::size_t i = idle_.size(); i-- > 0;) {
        if (!(idle_[i]->key == key)) continue;
        std::unique_ptr<Conn> c = std::move(idle_[i]);
        drop_idle(i, i + 1);
        // Closed by going out of scope: idle too long, or written to while idle.
        if (now - c->idle_since > limits_.idle || !c->quiet()) continue;
        c->reused = true;
        return c;
    }
    return nullptr;
}

void Pool::give_back(std::unique_ptr<Conn> c) {
    if (c->buf.capacity() > kKeptBuffer) c->buf.shrink_to_fit();
    const auto now = Clock::now();
    c->idle_since = now;
    std::lock_guard lk(mu_);
    if (stopped_) return;
    // The oldest go first: past the idle age, or past the pool's size.
    std::size_t old = 0;
    while (old < idle_.size() &&
           (now - idle_[old]->idle_since > limits_.idle || idle_.size() - old >= kIdleLimit))
        ++old;
    drop_idle(0, old);
    if (shared_->idle.load() >= limits_.idle_total) {
        if (idle_.empty()) return;  // closed by going out of scope
        drop_idle(0, 1);
    }
    idle_.push_back(std::move(c));
    ++shared_->idle;
}

void Pool::stop() noexcept {
    {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    try {
        if (ioc_->get_executor().running_in_this_thread()) {
            stop_here(false);
        } else {
            // A context that never runs again is shut down by its registry instead.
            net::post(*ioc_, [self = shared_from_this()] { self->stop_here(false); });
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory, and the pool is stopped all the same
        // Later sends fail, and the context's shutdown ends what is still in flight.
    }
}

bool Pool::stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
}

void Pool::stop_here(bool context_going) {
    std::lock_guard lk(mu_);
    stopped_ = true;
    drop_idle(0, idle_.size());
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

void Pool::unlink(Transfer& t) {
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

void Pool::unlink_connecting(Transfer& t) {
    if (!t.connecting) return;
    (t.cprev ? t.cprev->cnext : chead_) = t.cnext;
    (t.cnext ? t.cnext->cprev : ctail_) = t.cprev;
    t.cprev = t.cnext = nullptr;
    t.connecting = false;
}

void Pool::arm() noexcept {
    if (!timer_) return;
    try {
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
    } catch (...) {
        // Only memory for the wait can run out here: the timer is taken as unset, so that the
        // next change to the transfers sets it again.
        armed_ = false;
    }
}

void Pool::due(std::uint64_t gen) {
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

Pools::Pools(Limits limits, ProxySettings proxies)
    : shared_(std::make_shared<Shared>(limits, std::move(proxies))) {}

Pools::~Pools() { stop_all(); }

std::shared_ptr<Pool> Pools::get(net::io_context& ctx) {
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

void Pools::stop_all() {
    std::vector<std::pair<net::io_context*, std::shared_ptr<Pool>>> pools;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        pools.swap(pools_);
    }
    for (auto& [ctx, p] : pools) p->stop();
}

}  // namespace tollmark::http::detail
