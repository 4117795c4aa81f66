#include "answer/sse_scanner.hpp"

#include <cstring>

namespace tollmark {

namespace {

bool is_terminal_event(std::string_view name) {
    return name == "response.completed" || name == "response.failed" || name == "response.incomplete" ||
           name == "message_stop";
}

// The value of a "type" key that opens a JSON object, as the events of those APIs are written.
std::string_view leading_type(std::string_view json) {
    constexpr std::string_view kOpen = "{\"type\":";
    if (!json.starts_with(kOpen)) return {};
    json.remove_prefix(kOpen.size());
    if (!json.empty() && json.front() == ' ') json.remove_prefix(1);
    if (json.empty() || json.front() != '"') return {};
    json.remove_prefix(1);
    const auto close = json.find('"');
    return close == std::string_view::npos ? std::string_view{} : json.substr(0, close);
}

}  // namespace

bool SseUsageScanner::process_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
        std::string_view name = line.substr(6);
        if (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        if (is_terminal_event(name)) terminal_seen_ = true;
        return false;
    }
    if (line.size() < 5 || line.substr(0, 5) != "data:") return false;
    std::string_view payload = line.substr(5);
    if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    if (payload == "[DONE]") {
        terminal_seen_ = true;
        return false;
    }
    if (is_terminal_event(leading_type(payload))) terminal_seen_ = true;
    // Most events carry no usage; a key spelled with escapes still has to be parsed.
    if (payload.find("usage") == std::string_view::npos && payload.find('\\') == std::string_view::npos) {
        return false;
    }
    return read_event_usage(payload);
}

bool SseUsageScanner::read_event_usage(std::string_view json) {
    if (format_ == UsageFormat::Messages) {
        if (auto c = read_messages_counts(json)) merge_messages_counts(*c);
        return false;
    }
    auto u = format_ == UsageFormat::Api ? read_api_usage(json) : read_usage_strict(json);
    if (!u) return false;
    if (u->prompt_ok && u->completion_ok &&
        (u->usage.prompt_tokens != 0 || u->usage.completion_tokens != 0)) {
        set_total(u->usage);
    }
    return u->usage_only;
}

void SseUsageScanner::merge_messages_counts(const MessagesCounts& c) {
    auto take = [](std::optional<std::uint64_t>& known, const std::optional<std::uint64_t>& stated) {
        if (stated && (*stated != 0 || known.value_or(0) == 0)) known = stated;
    };
    take(messages_.input_tokens, c.input_tokens);
    take(messages_.cache_creation_input_tokens, c.cache_creation_input_tokens);
    take(messages_.cache_read_input_tokens, c.cache_read_input_tokens);
    if (c.output_tokens) messages_.output_tokens = c.output_tokens;
    if (!messages_.input_tokens && !messages_.output_tokens) return;
    set_total(messages_usage(messages_).usage);
}

void SseUsageScanner::set_total(const Usage& u) {
    usage_seen_ = true;
    if (u == total_) return;
    total_ = u;
    on_usage_(total_);
}

void SseUsageScanner::feed(std::string_view chunk) {
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', chunk.size()));
    if (!pending_.empty()) {
        if (!lf) {
            pending_.append(p, end);
            if (pending_.size() > kMaxPendingLine) pending_.clear();
            return;
        }
        pending_.append(p, lf);
        process_line(pending_);
        pending_.clear();
        p = lf + 1;
        lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    }
    // Whole lines are read straight from the chunk; only an unfinished tail is copied.
    while (lf) {
        process_line(std::string_view(p, static_cast<std::size_t>(lf - p)));
        p = lf + 1;
        lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    }
    if (static_cast<std::size_t>(end - p) <= kMaxPendingLine) pending_.assign(p, end);
}

void SseUsageScanner::filter(std::string& chunk) {
    if (!pending_.empty()) {
        pending_.append(chunk);
        chunk.swap(pending_);
        pending_.clear();
    }
    // Lines are examined in place and the kept ones moved down over the dropped ones, so a
    // chunk that loses nothing is neither copied nor moved.
    char* const base = chunk.data();
    const std::size_t size = chunk.size();
    std::size_t read = 0;
    std::size_t write = 0;
    for (;;) {
        const void* found = std::memchr(base + read, '\n', size - read);
        if (!found) break;
        const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - base);
        std::string_view line(base + read, lf - read);
        const bool usage_only = process_line(line) && !pass_line_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        bool drop = false;
        if (usage_only) {
            drop = true;
            // The event ends with the next (blank) line; it goes too unless the event had
            // other lines before this one, which were relayed already.
            drop_blank_ = at_event_start_;
        } else {
            drop = drop_blank_ && line.empty();
            drop_blank_ = false;
        }
        at_event_start_ = line.empty();
        pass_line_ = false;
        const std::size_t next = lf + 1;
        if (!drop) {
            if (write != read) std::memmove(base + write, base + read, next - read);
            write += next - read;
        }
        read = next;
    }
    const std::size_t tail = size - read;
    if (tail <= kMaxPendingLine) {
        pending_.assign(base + read, tail);
    } else {
        // Too long to hold: relayed now, and the rest of this line with it as it comes.
        if (write != read) std::memmove(base + write, base + read, tail);
        write += tail;
        pass_line_ = true;
        at_event_start_ = false;
    }
    chunk.resize(write);
}

}  // namespace tollmark
