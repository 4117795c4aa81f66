// In-memory statistics of what the proxy has done since start-up. `Stats` is one set of the
// counters, with no lock of its own: the statistics book (stats_book.hpp) keeps one per thread
// and adds them up when the statistics are read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/message/message.hpp"

namespace tollmark {

struct ModelStats {
    std::uint64_t requests = 0;
    std::uint64_t stream_requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    // Lower-cased header name -> latest value. Sorted, as the statistics document lists it.
    // The six usual names (x-ratelimit-{limit,remaining,reset}-{requests,tokens}) and the first
    // kMaxOtherRateLimits others an upstream sends are kept, each value cut to
    // kMaxRateLimitValue bytes: an upstream cannot grow the statistics without bound.
    std::map<std::string, std::string, std::less<>> rate_limits;
    // When each rate-limit header was first and last seen (a steady clock's nanoseconds), so
    // that the latest value and the first names win when shards are added up.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> rate_limit_seen;
    static constexpr std::size_t kMaxOtherRateLimits = 8;
    static constexpr std::size_t kMaxRateLimitValue = 128;
};

struct ProfileStats {
    std::uint64_t requests = 0;
    std::uint64_t stream_requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

enum class ProfileKind : std::uint8_t { Request, Stream };

// Whether a response header is a rate-limit header worth recording and relaying: its name,
// lower-cased, starts with "x-ratelimit-" or "x-request-limit", and its value is visible ASCII
// or tabs only.
bool is_rate_limit_header(std::string_view name, std::string_view value);

struct Stats {
    std::map<std::string, ModelStats, std::less<>> per_model;
    // Answers of the inference endpoints other than chat completions, by endpoint path
    // ("/embeddings"); they are counted in the route and model totals as well.
    std::map<std::string, std::uint64_t, std::less<>> per_endpoint;
    std::map<std::string, ProfileStats, std::less<>> per_profile;
    std::uint64_t remote_requests = 0;
    std::uint64_t remote_input_tokens = 0;
    std::uint64_t remote_output_tokens = 0;
    std::uint64_t remote_stream_requests = 0;
    std::uint64_t remote_stream_input_tokens = 0;
    std::uint64_t remote_stream_output_tokens = 0;
    std::uint64_t bypass_requests = 0;
    std::uint64_t stream_mid_errors = 0;
    std::uint64_t llm_stream_requests = 0;
    std::uint64_t llm_stream_input_tokens = 0;
    std::uint64_t llm_stream_output_tokens = 0;
    std::uint64_t llm_requests = 0;
    std::uint64_t llm_input_tokens = 0;
    std::uint64_t llm_output_tokens = 0;

    using Profile = std::optional<std::string_view>;

    void record_llm(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out);
    void record_remote(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out);
    void record_bypass(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out);
    void record_stream(std::string_view model, Profile profile);
    void record_llm_stream(std::string_view model, Profile profile);
    void bump_profile(std::string_view profile, ProfileKind kind, std::uint64_t in, std::uint64_t out);
    void record_rate_limits(std::string_view model, const std::vector<http::Header>& headers,
                            std::uint64_t stamp = 0);
    void record_endpoint(std::string_view endpoint);
    // Usage read from a stream: route totals, the model's and the profile's tokens.
    void record_stream_usage(std::string_view model, Profile profile, bool local, std::uint64_t in,
                             std::uint64_t out);

    // At most kMaxModels names get entries of their own; further names share kOtherModels, so
    // that clients cannot grow the statistics without bound.
    static constexpr std::size_t kMaxModels = 1000;
    static constexpr std::string_view kOtherModels = "(other)";
    ModelStats& model_entry(std::string_view model);
    ProfileStats& profile_entry(std::string_view profile);

    // Adds another set of counters to this one: sums, and for rate-limit headers the latest
    // value of each, the usual names and the first kMaxOtherRateLimits others. Model names are
    // taken as they are (the book admits them across all shards).
    void merge(const Stats& other);
};

}  // namespace tollmark
