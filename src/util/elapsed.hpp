// Time since a point of the steady clock, as log lines and records show it.
#pragma once

#include <chrono>

namespace tollmark {

inline float seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - t).count();
}

inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace tollmark
