#include "server/sse_scanner.hpp"

#include <cstring>

namespace tollmark {

void SseUsageScanner::process_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5 || line.substr(0, 5) != "data:") return;
    std::string_view payload = line.substr(5);
    if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    if (payload == "[DONE]") return;
    // Most events carry no usage; a key spelled with escapes still has to be parsed.
    if (payload.find("usage") == std::string_view::npos &&
        payload.find('\\') == std::string_view::npos) {
        return;
    }
    auto u = read_usage_strict(payload);
    if (!u || !u->prompt_ok || !u->completion_ok) return;
    if (u->usage.prompt_tokens == 0 && u->usage.completion_tokens == 0) return;
    on_usage_(u->usage);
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

}  // namespace tollmark
