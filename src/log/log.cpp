#include "log/log.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "log/file_writer.hpp"
#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/testing.hpp"

namespace tollmark::log {

namespace detail {
std::atomic<std::uint8_t> g_most_verbose{static_cast<std::uint8_t>(Level::Off)};
}  // namespace detail

namespace {

struct Sink {
    Filter filter;
    bool color;
    int console_fd;
    std::chrono::system_clock::time_point (*clock)();
    std::shared_ptr<FileWriter> file;  // null without logging.file
};

// Installed once and never freed: emitting threads read it without a lock. A new filter
// installs a copy; the one it replaces stays reachable in `retired`.
std::atomic<const Sink*> g_sink{nullptr};
std::mutex g_setup_mu;

std::vector<const Sink*>& retired() {
    // Never destroyed at exit, so that threads still emitting never see a freed sink and leak
    // checkers still see the old sinks.
    static auto* const list = new std::vector<const Sink*>;
    return *list;
}

void write_console(int fd, std::string_view line) noexcept {
    // One write per line, so that lines of different threads never interleave.
    while (!line.empty()) {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

class FileHandle final : public WriterHandle {
public:
    explicit FileHandle(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
    ~FileHandle() override {
        if (writer_) writer_->shutdown(std::chrono::seconds(1));
    }

private:
    std::shared_ptr<FileWriter> writer_;
};

}  // namespace

bool detail::enabled_slow(Level level, std::string_view target) noexcept {
    const Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
    const Sink* sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr || level >= Level::Off) return;
    const auto now = sink->clock();
    write_console(sink->console_fd,
                  format_line(now, level, current_thread_number(), target, message, sink->color));
    if (sink->file)
        sink->file->push(utc_day(now), format_line(now, level, std::nullopt, target, message, false));
}

bool color_from_environment() {
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0';
}

bool console_color(int fd) { return color_from_environment() && ::isatty(fd) == 1; }

std::expected<std::unique_ptr<WriterHandle>, std::string> setup(const Options& options) {
    return setup(options, SetupHooks{});
}

std::expected<std::unique_ptr<WriterHandle>, std::string> setup(const Options& options,
                                                                const SetupHooks& hooks) {
    std::lock_guard lock(g_setup_mu);
    if (g_sink.load() != nullptr) return std::unexpected(std::string("logging is already set up"));

    auto sink =
        std::make_unique<Sink>(Sink{filter_or_info(options.filter), options.color, hooks.console_fd,
                                    hooks.clock ? hooks.clock : &std::chrono::system_clock::now, nullptr});
    if (options.file) {
        auto writer = FileWriter::start(*options.file, utc_day(sink->clock()), hooks.queue_capacity);
        if (!writer) return std::unexpected(std::move(writer.error()));
        sink->file = std::move(*writer);
    }
    auto handle = std::make_unique<FileHandle>(sink->file);
    const auto most_verbose = static_cast<std::uint8_t>(sink->filter.most_verbose());
    g_sink.store(sink.release(), std::memory_order_release);
    detail::g_most_verbose.store(most_verbose, std::memory_order_relaxed);
    return handle;
}

bool set_filter(std::string_view text) {
    std::lock_guard lock(g_setup_mu);
    const Sink* old = g_sink.load();
    if (old == nullptr) return false;
    auto sink = std::make_unique<Sink>(*old);
    sink->filter = filter_or_info(text);
    const auto most_verbose = static_cast<std::uint8_t>(sink->filter.most_verbose());
    // The sink first, then the shortcut: an event let through by the old shortcut is still
    // checked against a filter, old or new.
    g_sink.store(sink.release(), std::memory_order_release);
    detail::g_most_verbose.store(most_verbose, std::memory_order_relaxed);
    retired().push_back(old);
    return true;
}

void reset_for_testing() {
    std::lock_guard lock(g_setup_mu);
    detail::g_most_verbose.store(static_cast<std::uint8_t>(Level::Off), std::memory_order_relaxed);
    if (const Sink* old = g_sink.exchange(nullptr)) retired().push_back(old);
}

}  // namespace tollmark::log
