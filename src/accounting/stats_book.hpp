// The statistics that /stats shows, derived from finished outcomes. Each request thread counts
// into a shard of its own; reading adds the shards up, so the request path shares no lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "accounting/per_thread.hpp"
#include "accounting/stats.hpp"
#include "util/mutex.hpp"

namespace tollmark {

struct Outcome;

class StatsBook {
public:
    // A request reached its handler.
    void request_arrived();
    // One finished request: the counting rules of /stats, all in one place.
    void observe(const Outcome& o);

    // Every shard added up.
    Stats snapshot() const;
    std::uint64_t requests_processed() const;

private:
    struct Shard {
        mutable Mutex mutex;
        Stats stats TM_GUARDED_BY(mutex);
        std::uint64_t processed TM_GUARDED_BY(mutex) = 0;
    };
    // The name a model is counted under: its own while fewer than Stats::kMaxModels names
    // have one across all shards, else Stats::kOtherModels.
    std::string_view admit(const Stats& shard, std::string_view model) TM_EXCLUDES(admitted_mutex_);

    PerThread<Shard> shards_;
    Mutex admitted_mutex_;
    std::set<std::string, std::less<>> admitted_ TM_GUARDED_BY(admitted_mutex_);
};

}  // namespace tollmark
