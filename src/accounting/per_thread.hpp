// One shard per thread: what a request thread counts goes into a shard that only it writes, so
// that no lock or cache line is shared between request threads; a reader visits every shard.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/mutex.hpp"

namespace tollmark {

template <class Shard>
class PerThread {
public:
    PerThread() : id_(next_id().fetch_add(1, std::memory_order_relaxed)) {}
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;

    // The calling thread's shard. A thread that works for several instances finds its own
    // shard of each again (no thread ever has two of one instance).
    Shard& local() {
        struct Cached {
            std::uint64_t owner = 0;
            Shard* shard = nullptr;
        };
        thread_local Cached cache;
        if (cache.owner == id_) return *cache.shard;
        MutexLock lock(mutex_);
        const auto me = std::this_thread::get_id();
        Shard* found = nullptr;
        for (auto& e : shards_) {
            if (e.thread == me) found = e.shard.get();
        }
        if (!found) {
            shards_.push_back({me, std::make_unique<Shard>()});
            found = shards_.back().shard.get();
        }
        cache = {id_, found};
        return *found;
    }

    // Calls f(const Shard&) for every shard; each shard's own lock is f's to take.
    template <class F>
    void for_each(F&& f) const {
        MutexLock lock(mutex_);
        for (const auto& e : shards_) f(*e.shard);
    }

private:
    static std::atomic<std::uint64_t>& next_id() {
        static std::atomic<std::uint64_t> id{1};
        return id;
    }
    struct Entry {
        std::thread::id thread;
        std::unique_ptr<Shard> shard;
    };
    const std::uint64_t id_;  // tells this instance from an earlier one at the same address
    mutable Mutex mutex_;
    std::vector<Entry> shards_ TM_GUARDED_BY(mutex_);
};

}  // namespace tollmark
