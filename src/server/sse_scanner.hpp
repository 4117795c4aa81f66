// Finds token usage in server-sent-event text as it streams past, whatever the chunking:
// lines end at LF (a CR before it is dropped), "data:" lines carry one JSON document each,
// "[DONE]" is skipped. An unfinished line longer than kMaxPendingLine is dropped so that a
// stream without line feeds cannot grow the buffer without bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/usage.hpp"

namespace tollmark {

class SseUsageScanner {
public:
    static constexpr std::size_t kMaxPendingLine = 65536;

    // Called once per data line whose usage holds two non-negative integers, not both 0.
    using OnUsage = std::function<void(const Usage&)>;

    explicit SseUsageScanner(OnUsage on_usage) : on_usage_(std::move(on_usage)) {}

    void feed(std::string_view chunk);
    std::size_t pending_bytes() const { return pending_.size(); }

    // One complete line without its LF.
    void process_line(std::string_view line);

private:
    OnUsage on_usage_;
    std::string pending_;  // bytes after the last LF
};

}  // namespace tollmark
