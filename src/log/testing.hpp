// Set-up with the pieces tests replace: the clock, the file queue's size and the console.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <unistd.h>

#include "log/file_writer.hpp"
#include "log/log.hpp"

namespace tollmark::log {

struct SetupHooks {
    // Stamps every event and picks the first file's date.
    std::chrono::system_clock::time_point (*clock)() = &std::chrono::system_clock::now;
    std::size_t queue_capacity = kFileQueueCapacity;
    int console_fd = STDOUT_FILENO;
};

std::expected<std::unique_ptr<WriterHandle>, std::string> setup(const Options& options,
                                                                const SetupHooks& hooks);

// Returns logging to "not set up" so that a test can set it up again. Not for the program:
// threads still emitting may keep using the previous sink, which is therefore never freed.
void reset_for_testing();

}  // namespace tollmark::log
