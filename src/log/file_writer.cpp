#include "log/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "error/error.hpp"
#include "log/format.hpp"

namespace tollmark::log {

namespace fs = std::filesystem;

namespace {

void write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report a failing log file; the lines are lost
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string io_text(int err) { return IoError::from_errno(err).display(); }

// Creates the folders of `dir` that do not exist, for their owner only; the error is errno.
int make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return 0;
    if (const int err = make_private_dirs(dir.parent_path())) return err;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

// Creates the parent directories and opens the file for appending. Log lines name models,
// upstreams and clients' requests: a new file and its new folders are the owner's only.
std::expected<int, std::string> open_log_file(const fs::path& path) {
    const fs::path dir = path.parent_path();
    if (const int err = make_private_dirs(dir))
        return std::unexpected(fmt::format("cannot create log directory {}: {}", dir.string(), io_text(err)));
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(fmt::format("cannot open log file {}: {}", path.string(), io_text(errno)));
    return fd;
}

}  // namespace

std::int64_t utc_day(std::chrono::system_clock::time_point t) noexcept {
    return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

fs::path log_file_path(std::string_view file, std::int64_t day) {
    using namespace std::chrono;
    const year_month_day ymd{sys_days{days{day}}};
    const std::string date =
        fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()));
    const fs::path value{std::string(file)};
    fs::path dir = value.parent_path();
    std::string name = value.filename().string();
    if (name == "." || name == "..") {
        dir = value;
        name.clear();
    }
    return dir / (name.empty() ? date : name + "." + date);
}

bool LineQueue::try_push(QueuedLine line) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        if (lines_.size() >= capacity_ || bytes_ + line.text.size() > max_bytes_) {
            ++dropped_;
            return false;
        }
        bytes_ += line.text.size();
        lines_.push_back(std::move(line));
    }
    ready_.notify_one();
    return true;
}

bool LineQueue::pop_all(std::deque<QueuedLine>& out) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return false;
    bytes_ = 0;
    if (out.empty()) {
        out.swap(lines_);
    } else {
        for (auto& l : lines_) out.push_back(std::move(l));
        lines_.clear();
    }
    return true;
}

void LineQueue::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::uint64_t LineQueue::take_dropped() {
    std::lock_guard lock(mu_);
    return std::exchange(dropped_, 0);
}

std::size_t LineQueue::size() const {
    std::lock_guard lock(mu_);
    return lines_.size();
}

struct FileWriter::Shared {
    Shared(std::string file_value, std::size_t capacity) : file(std::move(file_value)), queue(capacity) {}

    const std::string file;  // the configured value, made absolute
    LineQueue queue;

    // Written by the writer thread only; read under `mu` by current_path().
    int fd = -1;
    std::int64_t day = 0;
    fs::path path;

    std::mutex mu;
    std::condition_variable finished_cv;
    bool finished = false;

    void run();
    void roll_to(std::int64_t new_day);
};

void FileWriter::Shared::roll_to(std::int64_t new_day) {
    fs::path next = log_file_path(file, new_day);
    auto opened = open_log_file(next);
    std::lock_guard lock(mu);
    // Whether or not the new file opens, this date is settled: a failure is reported once and
    // the lines stay in the old file until the next date.
    day = new_day;
    if (!opened) {
        std::string msg = fmt::format("Couldn't create writer for logs: {}\n", opened.error());
        write_all(STDERR_FILENO, msg);
        return;
    }
    ::close(fd);
    fd = *opened;
    path = std::move(next);
}

void FileWriter::Shared::run() {
    std::deque<QueuedLine> batch;
    std::string out;
    while (queue.pop_all(batch)) {
        for (QueuedLine& line : batch) {
            // Only forward: a clock stepped back does not reopen an older day's file.
            if (line.day > day) {
                write_all(fd, out);
                out.clear();
                roll_to(line.day);
            }
            out += line.text;
        }
        batch.clear();
        // Once the file has caught up, say how much it missed meanwhile.
        if (const std::uint64_t dropped = queue.take_dropped(); dropped > 0) {
            out += format_line(
                std::chrono::system_clock::now(), Level::Warn, current_thread_number(), "tollmark::log",
                fmt::format("{} log lines were dropped while the log file fell behind", dropped), false);
        }
        write_all(fd, out);
        out.clear();
    }
    std::lock_guard lock(mu);
    ::close(fd);
    fd = -1;
    finished = true;
    finished_cv.notify_all();
}

FileWriter::FileWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::expected<std::shared_ptr<FileWriter>, std::string> FileWriter::start(std::string_view file,
                                                                          std::int64_t day,
                                                                          std::size_t capacity) {
    // Resolved once, so that later days land beside the first even if the working directory
    // changes.
    // An empty value names the working directory itself ("./" keeps the name part empty).
    const fs::path given = file.empty() ? fs::path("./") : fs::path(std::string(file));
    std::error_code ec;
    fs::path absolute = fs::absolute(given, ec);
    std::string value = ec ? given.string() : absolute.string();

    auto shared = std::make_shared<Shared>(std::move(value), capacity);
    shared->path = log_file_path(shared->file, day);
    auto fd = open_log_file(shared->path);
    if (!fd) return std::unexpected(fd.error());
    shared->fd = *fd;
    shared->day = day;

    std::shared_ptr<FileWriter> writer(new FileWriter(shared));
    try {
        writer->thread_ = std::thread([shared] { shared->run(); });
    } catch (const std::system_error& e) {
        ::close(shared->fd);
        return std::unexpected(fmt::format("cannot start the log writer thread: {}", e.what()));
    }
    return writer;
}

FileWriter::~FileWriter() { shutdown(); }

bool FileWriter::push(std::int64_t day, std::string text) {
    return shared_->queue.try_push(QueuedLine{day, std::move(text)});
}

void FileWriter::shutdown(std::chrono::milliseconds max_wait) {
    std::lock_guard guard(shutdown_mu_);
    shared_->queue.close();
    if (!thread_.joinable()) return;
    bool finished;
    {
        std::unique_lock lock(shared_->mu);
        finished = shared_->finished_cv.wait_for(lock, max_wait, [&] { return shared_->finished; });
    }
    // A writer stuck on a dead disk must not hold up the exit; it owns what it still uses.
    if (finished) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

fs::path FileWriter::current_path() const {
    std::lock_guard lock(shared_->mu);
    return shared_->path;
}

}  // namespace tollmark::log
