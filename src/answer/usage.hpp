// Reading token usage from answers: JSON bodies and the data lines of event streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tollmark {

// The tokens of one answer. `prompt_tokens` counts every prompt token, those read from and
// written to the provider's prompt cache included; `cached_tokens` and `cache_write_tokens` are
// parts of it (priced differently), and together never more than it.
struct Usage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t cache_write_tokens = 0;

    bool operator==(const Usage&) const = default;
};

// `usage.prompt_tokens` and `usage.completion_tokens` of a JSON document; each counts only as
// a non-negative JSON integer and is 0 otherwise. std::nullopt when the text is not JSON.
std::optional<Usage> read_usage(std::string_view body);

// Like read_usage, but tells whether both numbers were present as non-negative integers
// (the stream tap ignores an event where either one is missing or odd). The cache counts are
// 0 unless present as non-negative integers; they never make a count "not ok".
struct StrictUsage {
    bool prompt_ok = false;
    bool completion_ok = false;
    // The closing event of a stream that was asked for usage: "usage" an object and "choices"
    // an empty list.
    bool usage_only = false;
    Usage usage;
};
// A chat completion's usage; cache reads from `usage.prompt_tokens_details.cached_tokens`.
std::optional<StrictUsage> read_usage_strict(std::string_view json_text);

// Usage of the other inference endpoints: `usage` at the top, or inside `response` (the events
// of a responses stream), with `prompt_tokens`/`completion_tokens` or their newer names
// `input_tokens`/`output_tokens`, cache reads in `prompt_tokens_details` or
// `input_tokens_details` (`cached_tokens`).
std::optional<StrictUsage> read_api_usage(std::string_view json_text);

// The four counts of a Messages API usage object, each set when present as a non-negative
// integer. Its `input_tokens` leaves out the tokens read from and written to the cache.
struct MessagesCounts {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    std::optional<std::uint64_t> cache_read_input_tokens;

    bool operator==(const MessagesCounts&) const = default;
};

// The counts of a Messages API document: `usage` at the top (a JSON answer, a message_delta
// event) or inside `message` (a message_start event). All unset when there is no usage object;
// std::nullopt when the text is not JSON.
std::optional<MessagesCounts> read_messages_counts(std::string_view json_text);

// Those counts in this program's terms: prompt = input + cache reads + cache writes (saturating),
// prompt_ok when `input_tokens` was there, completion_ok when `output_tokens` was.
StrictUsage messages_usage(const MessagesCounts& counts);

// Usage of a Messages API JSON answer, with the same flags as read_api_usage.
std::optional<StrictUsage> read_messages_usage(std::string_view json_text);

}  // namespace tollmark
