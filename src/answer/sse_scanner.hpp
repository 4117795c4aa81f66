// Finds token usage in server-sent-event text as it streams past, whatever the chunking:
// lines end at LF (a CR before it is dropped), "data:" lines carry one JSON document each,
// "[DONE]" is skipped. An unfinished line longer than kMaxPendingLine is dropped so that a
// stream without line feeds cannot grow the buffer without bound.
//
// When the proxy itself asked the upstream for usage, the client never asked for the closing
// usage-only event ("choices" empty), and some clients break on it. filter() then takes that
// event out of the bytes relayed; everything else passes unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "answer/usage.hpp"

namespace tollmark {

class SseUsageScanner {
public:
    static constexpr std::size_t kMaxPendingLine = 65536;

    // Called once per data line whose usage holds two non-negative integers, not both 0.
    using OnUsage = std::function<void(const Usage&)>;

    // `api_usage`: read usage the way the other inference endpoints write it (read_api_usage).
    explicit SseUsageScanner(OnUsage on_usage, bool api_usage = false)
        : on_usage_(std::move(on_usage)), api_usage_(api_usage) {}

    // Reads a chunk that is relayed as it is.
    void feed(std::string_view chunk);

    // Reads a chunk and turns it into the bytes to relay now: usage-only events are taken out,
    // and an unfinished line is held back until its line feed (or until it passes
    // kMaxPendingLine, when it goes on unexamined). Use either feed() or filter() on one stream.
    void filter(std::string& chunk);
    // The bytes filter() still holds; call once the stream has ended or broken off.
    std::string take_held() { return std::exchange(pending_, {}); }

    std::size_t pending_bytes() const { return pending_.size(); }

    // Whether a line that ends a stream has gone past: "data: [DONE]", or the event of a
    // finished, failed or incomplete response ("response.completed", "response.failed",
    // "response.incomplete") or of a finished message ("message_stop"), named on its "event:"
    // line or as the "type" its data begins with. A client may leave as soon as it has read it.
    bool terminal_seen() const { return terminal_seen_; }

    // One complete line without its LF. True for the data line of a usage-only event.
    bool process_line(std::string_view line);

private:
    OnUsage on_usage_;
    bool api_usage_;
    std::string pending_;  // bytes after the last LF
    // filter() state: the next line begins an event; a dropped event's blank line is due; the
    // rest of the current line was relayed unexamined.
    bool at_event_start_ = true;
    bool drop_blank_ = false;
    bool pass_line_ = false;
    bool terminal_seen_ = false;
};

}  // namespace tollmark
