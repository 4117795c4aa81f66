// The daily log file: a bounded queue that emitting threads never wait on, and one background
// thread that appends the queued lines to the file of their UTC date.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tollmark::log {

inline constexpr std::size_t kFileQueueCapacity = 128'000;
// The queue also holds at most this many bytes of lines, however few they are.
inline constexpr std::size_t kFileQueueBytes = 4 * 1024 * 1024;

// Days since 1970-01-01 in UTC.
std::int64_t utc_day(std::chrono::system_clock::time_point t) noexcept;

// The file for `day`: the configured value, a dot and the date ("tollmark.log.2026-12-14").
// A value with no file name part ("", "logs/", "..") gives a file named by the date alone
// ("2026-12-14") inside the directory it names.
std::filesystem::path log_file_path(std::string_view file, std::int64_t day);

struct QueuedLine {
    std::int64_t day;  // the UTC day of the event, which picks the file
    std::string text;
};

// Many producers, one consumer. Producers never block on a slow consumer: a full queue drops.
class LineQueue {
public:
    explicit LineQueue(std::size_t capacity, std::size_t max_bytes = kFileQueueBytes)
        : capacity_(capacity), max_bytes_(max_bytes) {}

    // False when the line was dropped (queue full or closed).
    bool try_push(QueuedLine line);
    // Waits for lines and moves every queued one into `out` (appending). False once the queue
    // is closed and empty.
    bool pop_all(std::deque<QueuedLine>& out);
    // Refuses further lines; the consumer still gets those already queued.
    void close();
    std::size_t size() const;
    // Lines dropped because the queue was full, since the last call.
    std::uint64_t take_dropped();

private:
    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::deque<QueuedLine> lines_;
    std::size_t capacity_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
};

class FileWriter {
public:
    // Opens (creating directories and the file, appending to it) the file of `day` and starts
    // the writer thread. The error is the cause, for the user to read.
    static std::expected<std::shared_ptr<FileWriter>, std::string> start(
        std::string_view file, std::int64_t day, std::size_t capacity = kFileQueueCapacity);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // False when the line was dropped.
    bool push(std::int64_t day, std::string text);

    // Writes out what is still queued (waiting at most `max_wait` for the thread to get through
    // it) and stops the thread. Lines pushed afterwards are dropped. Safe to call more than once.
    void shutdown(std::chrono::milliseconds max_wait = std::chrono::seconds(1));

    // Where the lines currently go; for tests and diagnostics.
    std::filesystem::path current_path() const;

    struct Shared;  // what the writer thread owns with us

private:
    explicit FileWriter(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    std::mutex shutdown_mu_;
};

}  // namespace tollmark::log
