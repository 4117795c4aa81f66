// Reading token usage from answers: JSON bodies and the data lines of event streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tollmark {

struct Usage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
};

// `usage.prompt_tokens` and `usage.completion_tokens` of a JSON document; each counts only as
// a non-negative JSON integer and is 0 otherwise. std::nullopt when the text is not JSON.
std::optional<Usage> read_usage(std::string_view body);

// Like read_usage, but tells whether both numbers were present as non-negative integers
// (the stream tap ignores an event where either one is missing or odd).
struct StrictUsage {
    bool prompt_ok = false;
    bool completion_ok = false;
    // The closing event of a stream that was asked for usage: "usage" an object and "choices"
    // an empty list.
    bool usage_only = false;
    Usage usage;
};
std::optional<StrictUsage> read_usage_strict(std::string_view json_text);

// Usage of the other inference endpoints: `usage` at the top, or inside `response` (the events
// of a responses stream), with `prompt_tokens`/`completion_tokens` or their newer names
// `input_tokens`/`output_tokens`.
std::optional<StrictUsage> read_api_usage(std::string_view json_text);

}  // namespace tollmark
