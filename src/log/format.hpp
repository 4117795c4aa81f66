// The text of one log line:
//   2026-12-14T10:00:00.123456Z  INFO ThreadId(02) tollmark::server: message
// File lines leave out the thread identifier.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace tollmark::log {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-14T10:00:00.123456Z": UTC, microseconds, truncated (never rounded up into the next
// second).
std::string format_timestamp(TimePoint t);

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view padded_level_name(Level level) noexcept;

// A small number per thread, handed out in the order threads first log.
unsigned current_thread_number() noexcept;

// Appends `text` with C0 control characters (tab excepted), DEL and the characters that would
// hide or reorder what a terminal shows (C1 controls, direction and zero-width marks) escaped
// as \n, \r, \u{1b}, \u{202e}...
void append_escaped(std::string& out, std::string_view text);

// One line with its trailing newline. Control characters in the target and the message are
// escaped (\n, \r, \u{1b}, ...) so that one event is always one line and logged input cannot
// forge lines or send escape sequences to a terminal.
std::string format_line(TimePoint t, Level level, std::optional<unsigned> thread_number,
                        std::string_view target, std::string_view message, bool color);

}  // namespace tollmark::log
