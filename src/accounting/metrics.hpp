// Counters and histograms of what the proxy did, in the Prometheus text format (0.0.4).
//
// Recording takes no lock that request threads share: each thread counts into a shard of its
// own (whose lock only the scrape ever contends for), and a scrape adds the shards up. Label
// values come from the configuration or from small fixed sets; model names that the
// configuration does not list get series of their own up to kMaxOtherModels, and are counted
// as "other" beyond that, so a client cannot grow the series without limit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "accounting/per_thread.hpp"
#include "config/config.hpp"
#include "usage/ledger.hpp"
#include "util/mutex.hpp"

namespace tollmark {

class Metrics {
public:
    static constexpr std::size_t kMaxOtherModels = 100;
    // Upper bounds of the time histograms, in seconds.
    static constexpr std::array<double, 14> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                        1,     2.5,  5,     10,   30,  60,   120};

    explicit Metrics(const Config& config);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // One finished request.
    void observe(const usage::Row& row);
    void stream_opened() { open_streams_.fetch_add(1, std::memory_order_relaxed); }
    void stream_closed() { open_streams_.fetch_sub(1, std::memory_order_relaxed); }

    struct LedgerCounts {
        std::uint64_t written = 0;
        std::uint64_t dropped = 0;
    };
    // The whole exposition, with the ledger's counts and the process's own figures.
    std::string exposition(const LedgerCounts& ledger) const;

    struct Histogram {
        std::array<std::uint64_t, kBuckets.size()> counts{};  // per bucket, not cumulative
        std::uint64_t count = 0;
        double sum = 0;
        void add(double seconds);
        void merge(const Histogram& o);
    };

private:
    // Counters of one thread.
    struct SeriesKey {
        std::string endpoint;
        std::string route;
        std::string model;
        unsigned status = 0;
        auto operator<=>(const SeriesKey&) const = default;
    };
    struct Counts {
        std::uint64_t requests = 0;
        std::uint64_t prompt = 0;
        std::uint64_t completion = 0;
        bool has_tokens = false;
        std::uint64_t cost_pico = 0;
        std::uint64_t saved_pico = 0;
        // Priced answers were counted (an unpriced one never shows as costing 0), and answers
        // whose saving is known.
        bool has_cost = false;
        bool has_saved = false;
    };
    struct Tallies {
        std::map<SeriesKey, Counts> series;
        std::map<std::string, Histogram, std::less<>> duration;  // by route
        std::map<std::string, Histogram, std::less<>> ttfb;      // by route, streams only
        // (upstream, kind)
        std::map<std::pair<std::string, std::string>, std::uint64_t> upstream_errors;
    };
    struct Shard {
        mutable Mutex mutex;
        Tallies t TM_GUARDED_BY(mutex);
        // The series counted last: traffic mostly repeats it, and a hit costs no lookup.
        const SeriesKey* last_key TM_GUARDED_BY(mutex) = nullptr;
        Counts* last TM_GUARDED_BY(mutex) = nullptr;
        // Model names outside the configuration that have a series of their own.
        std::unordered_set<std::string> admitted TM_GUARDED_BY(mutex);
    };
    std::string model_label(Shard& shard, const std::string& model) TM_REQUIRES(shard.mutex);

    std::unordered_set<std::string> known_models_;
    mutable Mutex others_mutex_;
    std::set<std::string, std::less<>> other_models_ TM_GUARDED_BY(others_mutex_);
    PerThread<Shard> shards_;
    std::atomic<std::int64_t> open_streams_{0};
};

}  // namespace tollmark
