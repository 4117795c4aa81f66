#include "accounting/stats_book.hpp"

#include "accounting/record.hpp"

namespace tollmark {

void StatsBook::request_arrived() {
    Shard& s = shards_.local();
    MutexLock lock(s.mutex);
    ++s.processed;
}

std::string_view StatsBook::admit(const Stats& shard, std::string_view model) {
    if (shard.per_model.contains(model)) return model;
    MutexLock lock(admitted_mutex_);
    if (admitted_.contains(model)) return model;
    if (admitted_.size() >= Stats::kMaxModels) return Stats::kOtherModels;
    admitted_.emplace(model);
    return model;
}

void StatsBook::observe(const Outcome& o) {
    Shard& shard = shards_.local();
    MutexLock lock(shard.mutex);
    Stats& s = shard.stats;
    const Stats::Profile profile = o.profile ? std::optional<std::string_view>(*o.profile) : std::nullopt;
    const std::string_view requested = admit(s, o.requested_model);
    const std::string_view answering = admit(s, o.answering_model);
    const bool local = o.local();
    const bool stream_tokens = o.prompt_tokens.has_value() || o.completion_tokens.has_value();
    const std::uint64_t in = o.prompt_tokens.value_or(0);
    const std::uint64_t out = o.completion_tokens.value_or(0);

    if (o.remote_head_seen) s.record_rate_limits(requested, o.rate_limits, o.rate_limit_stamp);
    if (o.failure == Failure::StreamBreak) ++s.stream_mid_errors;

    if (o.endpoint == Endpoint::Chat) {
        if (o.stream_requested) {
            // Counted by its plan: a stream planned for the local server is a local stream,
            // even when the remote upstream answered it after the local server failed.
            if (o.route == Route::Fallback) {
                s.record_llm_stream(admit(s, o.planned_local_model), profile);
            } else if (answered_locally(o.route)) {
                s.record_llm_stream(answering, profile);
            } else {
                s.record_stream(requested, profile);
            }
            if (o.streamed && stream_tokens) s.record_stream_usage(answering, profile, local, in, out);
            return;
        }
        switch (o.route) {
            case Route::Bypass:
                // A bypassed answer counts even without a usage object.
                if (o.head_seen && o.failure == Failure::None) s.record_bypass(requested, profile, in, out);
                return;
            case Route::Local:
            case Route::FastLocal:
                // Local answers are counted without their profile.
                if (o.tokens_read) s.record_llm(answering, std::nullopt, in, out);
                return;
            case Route::Remote:
            case Route::Fallback:
                if (o.tokens_read) s.record_remote(requested, profile, in, out);
                return;
        }
        return;
    }

    // The other inference endpoints: counted by who answered.
    if (!o.head_seen) return;
    s.record_endpoint(path(o.endpoint));
    if (o.streamed) {
        if (local) {
            s.record_llm_stream(answering, profile);
        } else {
            s.record_stream(requested, profile);
        }
        if (stream_tokens) s.record_stream_usage(local ? answering : requested, profile, local, in, out);
    } else if (o.tokens_read) {
        if (local) {
            s.record_llm(answering, profile, in, out);
        } else {
            s.record_remote(requested, profile, in, out);
        }
    }
}

Stats StatsBook::snapshot() const {
    Stats all;
    shards_.for_each([&](const Shard& s) {
        MutexLock lock(s.mutex);
        all.merge(s.stats);
    });
    return all;
}

std::uint64_t StatsBook::requests_processed() const {
    std::uint64_t n = 0;
    shards_.for_each([&](const Shard& s) {
        MutexLock lock(s.mutex);
        n += s.processed;
    });
    return n;
}

}  // namespace tollmark
