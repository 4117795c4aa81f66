#include "log/format.hpp"

#include <atomic>
#include <iterator>

#include <fmt/format.h>

#include "error/error.hpp"

namespace tollmark::log {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_color(Level level) noexcept {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
        case Level::Off: break;
    }
    return "";
}

// A message longer than this is cut: log lines carry values from requests and answers, and
// one line must not be able to fill the disk or the writer's queue.
constexpr std::size_t kMaxMessage = 16 * 1024;

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0xC0) {
            char32_t cp = 0;
            const std::size_t len = invisible_at(text, i, cp);
            if (len == 0) continue;
            out.append(text.substr(run, i - run));
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            i += len - 1;
            run = i + 1;
            continue;
        }
        if ((c >= 0x20 && c != 0x7f) || c == '\t') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c); break;
        }
    }
    out.append(text.substr(run));
}

namespace {

// `text` cut to kMaxMessage bytes at a character boundary, saying how much was left out.
void append_message(std::string& out, std::string_view text) {
    if (text.size() <= kMaxMessage) {
        append_escaped(out, text);
        return;
    }
    std::size_t n = kMaxMessage;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    append_escaped(out, text.substr(0, n));
    fmt::format_to(std::back_inserter(out), " \u2026 [{} more bytes]", text.size() - n);
}

void append_timestamp(std::string& out, TimePoint t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const auto micros = floor<microseconds>(t - day).count();  // within the day, never negative
    const auto secs = micros / 1'000'000;
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60,
                   micros % 1'000'000);
}

}  // namespace

std::string format_timestamp(TimePoint t) {
    std::string out;
    append_timestamp(out, t);
    return out;
}

std::string_view padded_level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "  OFF";
}

unsigned current_thread_number() noexcept {
    static std::atomic<unsigned> next{1};
    thread_local const unsigned number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}

std::string format_line(TimePoint t, Level level, std::optional<unsigned> thread_number,
                        std::string_view target, std::string_view message, bool color) {
    std::string out;
    out.reserve(64 + target.size() + message.size());
    if (color) out += kDim;
    append_timestamp(out, t);
    if (color) out += kReset;
    out += ' ';
    if (color) out += level_color(level);
    out += padded_level_name(level);
    if (color) out += kReset;
    out += ' ';
    if (thread_number) {
        if (color) out += kDim;
        fmt::format_to(std::back_inserter(out), "ThreadId({:02})", *thread_number);
        if (color) out += kReset;
        out += ' ';
    }
    if (color) out += kDim;
    append_escaped(out, target);
    out += ':';
    if (color) out += kReset;
    out += ' ';
    append_message(out, message);
    out += '\n';
    return out;
}

}  // namespace tollmark::log
