// Process-wide logging: one filter, console lines on stdout, optional daily UTC log file
// written by one background thread from a bounded queue.
//
// Emit through the TM_* macros; the level is checked before the message is formatted:
//   TM_INFO("tollmark::server", "Starting TOLLMARK proxy server on {}", addr);
#pragma once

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

// True when an event of `level` from `target` passes the installed filter. Before set-up
// nothing passes.
bool enabled(Level level, std::string_view target);
// Writes one event that passed the filter (to the console and, when configured, the file).
void emit(Level level, std::string_view target, std::string_view message);

// Releasing the handle drains the file queue (waiting about a second at most) and flushes.
class WriterHandle {
public:
    virtual ~WriterHandle() = default;
};

struct Options {
    std::string filter;                  // directive text; falls back to "info" if it does not parse
    std::optional<std::string> file;     // logging.file
    bool color = true;                   // false when NO_COLOR is set to a non-empty value
};

// Installs the process-wide sink. Fails only when the first log file cannot be opened; the
// returned text is the cause.
std::expected<std::unique_ptr<WriterHandle>, std::string> setup(const Options& options);

}  // namespace tollmark::log

#define TM_LOG(level, target, ...)                                                         \
    do {                                                                                   \
        if (::tollmark::log::enabled((level), (target)))                                   \
            ::tollmark::log::emit((level), (target), ::fmt::format(__VA_ARGS__));          \
    } while (0)
#define TM_TRACE(target, ...) TM_LOG(::tollmark::log::Level::Trace, target, __VA_ARGS__)
#define TM_DEBUG(target, ...) TM_LOG(::tollmark::log::Level::Debug, target, __VA_ARGS__)
#define TM_INFO(target, ...) TM_LOG(::tollmark::log::Level::Info, target, __VA_ARGS__)
#define TM_WARN(target, ...) TM_LOG(::tollmark::log::Level::Warn, target, __VA_ARGS__)
#define TM_ERROR(target, ...) TM_LOG(::tollmark::log::Level::Error, target, __VA_ARGS__)
