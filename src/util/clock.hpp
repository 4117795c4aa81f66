// The clocks the program reads, in one place so that tests can set the wall clock instead of
// waiting for it (a day's end, a month's end).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tollmark::clock {

namespace detail {
inline std::atomic<std::int64_t>& fixed_wall_ms() {
    static std::atomic<std::int64_t> ms{0};
    return ms;
}
}  // namespace detail

// UTC milliseconds since the epoch: the system clock's, or the time a test set.
inline std::int64_t wall_ms() {
    if (const auto fixed = detail::fixed_wall_ms().load(std::memory_order_relaxed); fixed != 0) return fixed;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Tests: the wall clock reads `ms` from now on (0: the system clock again).
inline void set_wall_ms_for_testing(std::int64_t ms) {
    detail::fixed_wall_ms().store(ms, std::memory_order_relaxed);
}

}  // namespace tollmark::clock
