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

// How the events of a stream write their usage.
enum class UsageFormat : std::uint8_t {
    // Chat completions: `usage` with prompt_tokens/completion_tokens (read_usage_strict).
    Chat,
    // The other OpenAI-style endpoints, responses streams among them (read_api_usage).
    Api,
    // The Messages API: message_start carries the input and cache counts, each message_delta
    // the output count so far (read_messages_counts).
    Messages,
};

class SseUsageScanner {
public:
    static constexpr std::size_t kMaxPendingLine = 65536;

    // Called each time the stream's usage total changes (it starts all zero), with the new
    // total: what the stream has used so far, not what the last event added. A consumer keeps
    // the last total (or adds the difference from the one before); it never adds totals up.
    //
    // Chat and Api: an event whose usage holds two non-negative integers, not both 0, states
    // the total (a server that repeats usage repeats its running count). Messages: each count
    // an event states replaces the one known, except that an input or cache count of 0 does
    // not replace a known non-zero one (some servers write 0 in message_delta for the counts
    // they sent in message_start); the total is known once input or output tokens were read.
    using OnUsage = std::function<void(const Usage& total)>;

    explicit SseUsageScanner(OnUsage on_usage, UsageFormat format = UsageFormat::Chat)
        : on_usage_(std::move(on_usage)), format_(format) {}
    // `api_usage`: UsageFormat::Api, else Chat.
    SseUsageScanner(OnUsage on_usage, bool api_usage)
        : SseUsageScanner(std::move(on_usage), api_usage ? UsageFormat::Api : UsageFormat::Chat) {}

    // The stream's usage total so far (all zero until usage_seen()).
    const Usage& usage() const { return total_; }
    // Whether an event has stated usage yet.
    bool usage_seen() const { return usage_seen_; }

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
    // Reads the usage of one data line's JSON; true for a usage-only event.
    bool read_event_usage(std::string_view json);
    void merge_messages_counts(const MessagesCounts& c);
    void set_total(const Usage& u);

    OnUsage on_usage_;
    UsageFormat format_;
    Usage total_;
    bool usage_seen_ = false;
    MessagesCounts messages_;  // Messages: the counts known so far
    std::string pending_;      // bytes after the last LF
    // filter() state: the next line begins an event; a dropped event's blank line is due; the
    // rest of the current line was relayed unexamined.
    bool at_event_start_ = true;
    bool drop_blank_ = false;
    bool pass_line_ = false;
    bool terminal_seen_ = false;
};

}  // namespace tollmark
