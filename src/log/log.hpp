// Process-wide logging: one filter, console lines on stdout, optional daily UTC log file
// written by one background thread from a bounded queue.
//
// Emit through the TM_* macros; the level is checked before the message is formatted:
//   TM_INFO("tollmark::server", "Starting TOLLMARK proxy server on {}", addr);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "error/error.hpp"

namespace tollmark::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

namespace detail {
// The most verbose level any directive of the installed filter lets through (as its number);
// Off until set-up, so every event is rejected by this one comparison before then.
extern std::atomic<std::uint8_t> g_most_verbose;
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

// True when an event of `level` from `target` passes the installed filter. Before set-up
// nothing passes. Events more verbose than every directive are rejected without a call.
inline bool enabled(Level level, std::string_view target) {
    if (static_cast<std::uint8_t>(level) < detail::g_most_verbose.load(std::memory_order_relaxed))
        return false;
    return detail::enabled_slow(level, target);
}

// Writes one event that passed the filter (to the console and, when configured, the file).
void emit(Level level, std::string_view target, std::string_view message);

// Releasing the handle drains the file queue (waiting about a second at most) and flushes.
class WriterHandle {
public:
    virtual ~WriterHandle() = default;
};

struct Options {
    std::string filter;               // directive text; falls back to "info" if it does not parse
    std::optional<std::string> file;  // logging.file
    bool color = true;                // colour escapes on the console; file lines never have them
};

// False when NO_COLOR is set to a non-empty value.
bool color_from_environment();
// The value for Options.color: colour only for a terminal on `fd` (stdout), and only when
// color_from_environment() allows it. A file, a pipe or journald gets plain lines.
bool console_color(int fd);

// Installs the process-wide sink. Fails when the first log file cannot be opened (or when
// logging is already set up); the returned text is the cause.
std::expected<std::unique_ptr<WriterHandle>, std::string> setup(const Options& options);

// Replaces the filter of the installed sink (a reload); the text is read as set-up reads it.
// False, and nothing changes, before set-up.
bool set_filter(std::string_view text);

}  // namespace tollmark::log

#define TM_LOG(level, target, ...)                                                \
    do {                                                                          \
        if (::tollmark::log::enabled((level), (target)))                          \
            ::tollmark::log::emit((level), (target), ::fmt::format(__VA_ARGS__)); \
    } while (0)
#define TM_TRACE(target, ...) TM_LOG(::tollmark::log::Level::Trace, target, __VA_ARGS__)
#define TM_DEBUG(target, ...) TM_LOG(::tollmark::log::Level::Debug, target, __VA_ARGS__)
#define TM_INFO(target, ...) TM_LOG(::tollmark::log::Level::Info, target, __VA_ARGS__)
#define TM_WARN(target, ...) TM_LOG(::tollmark::log::Level::Warn, target, __VA_ARGS__)
#define TM_ERROR(target, ...) TM_LOG(::tollmark::log::Level::Error, target, __VA_ARGS__)
