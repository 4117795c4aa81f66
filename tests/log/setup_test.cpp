// The process-wide sink: set-up, the filter in front of formatting, console and file output.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/file_writer.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "log/testing.hpp"

namespace tollmark::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;

std::atomic<std::int64_t> g_now_us{0};
system_clock::time_point test_clock() { return system_clock::time_point{microseconds{g_now_us.load()}}; }
void set_now(system_clock::time_point t) {
    g_now_us = duration_cast<microseconds>(t.time_since_epoch()).count();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

const std::regex kConsoleLine(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) )"
    R"(ThreadId\(\d{2,}\) [A-Za-z_:]+: .*$)");
const std::regex kFileLine(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) )"
                           R"([A-Za-z_:]+: .*$)");

// Each test starts with logging not set up, the console going to a file of its own and the
// clock standing at 2026-12-14 10:00 UTC.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_for_testing();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ =
            fs::temp_directory_path() / ("tollmark-log-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        console_path_ = dir_ / "console.out";
        console_fd_ = ::open(console_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(console_fd_, 0);
        set_now(sys_days{2026y / 12 / 14} + 10h);
    }
    void TearDown() override {
        reset_for_testing();
        ::close(console_fd_);
        fs::remove_all(dir_);
    }

    std::unique_ptr<WriterHandle> set_up(Options options, std::size_t capacity = kFileQueueCapacity) {
        SetupHooks hooks;
        hooks.clock = &test_clock;
        hooks.console_fd = console_fd_;
        hooks.queue_capacity = capacity;
        auto handle = setup(options, hooks);
        EXPECT_TRUE(handle.has_value()) << handle.error();
        return handle ? std::move(*handle) : nullptr;
    }

    std::string console() const { return read_file(console_path_); }

    fs::path dir_;
    fs::path console_path_;
    int console_fd_ = -1;
};

int g_formatted = 0;
int formatted() { return ++g_formatted; }

TEST_F(LoggingTest, NothingPassesBeforeSetUpAndNothingIsFormatted) {
    g_formatted = 0;
    for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
        EXPECT_FALSE(enabled(level, "tollmark"));
    }
    TM_ERROR("tollmark", "lost {}", formatted());
    emit(Level::Error, "tollmark", "also lost");
    EXPECT_EQ(g_formatted, 0);
    EXPECT_EQ(console(), "");
}

TEST_F(LoggingTest, EventsBelowTheFilterAreNeitherFormattedNorWritten) {
    auto handle = set_up({.filter = "warn,tollmark=debug", .color = false});
    g_formatted = 0;
    TM_TRACE("tollmark::server", "hidden {}", formatted());
    TM_INFO("hyper", "hidden {}", formatted());
    EXPECT_EQ(g_formatted, 0);
    TM_DEBUG("tollmark::server", "shown {}", formatted());
    TM_WARN("hyper", "library warning");
    EXPECT_EQ(g_formatted, 1);
    EXPECT_EQ(console(), "2026-12-14T10:00:00.000000Z DEBUG ThreadId(" +
                             fmt::format("{:02}", current_thread_number()) +
                             ") tollmark::server: shown 1\n"
                             "2026-12-14T10:00:00.000000Z  WARN ThreadId(" +
                             fmt::format("{:02}", current_thread_number()) + ") hyper: library warning\n");
}

TEST_F(LoggingTest, FiltersAsConfigured) {
    struct Case {
        const char* filter;
        std::vector<std::string> shown;  // which of the probe events reach the console
    };
    const std::vector<Case> cases = {
        {"debug", {"tollmark debug", "tollmark info", "hyper debug", "hyper info"}},
        {"INFO", {"tollmark info", "hyper info"}},
        {"verbose", {}},
        {"[", {"tollmark info", "hyper info"}},
        {"tollmark=notalevel", {"tollmark info", "hyper info"}},
        {"warn,tollmark=debug", {"tollmark debug", "tollmark info"}},
    };
    for (const Case& c : cases) {
        reset_for_testing();
        ASSERT_EQ(::ftruncate(console_fd_, 0), 0);
        ::lseek(console_fd_, 0, SEEK_SET);
        auto handle = set_up({.filter = c.filter, .color = false});
        TM_DEBUG("tollmark::server", "tollmark debug");
        TM_INFO("tollmark::server", "tollmark info");
        TM_DEBUG("hyper", "hyper debug");
        TM_INFO("hyper", "hyper info");
        std::vector<std::string> shown;
        for (const std::string& line : lines_of(console()))
            shown.push_back(line.substr(line.rfind(": ") + 2));
        EXPECT_EQ(shown, c.shown) << c.filter;
    }
}

TEST_F(LoggingTest, SetUpOnlyOnce) {
    auto handle = set_up({.filter = "info"});
    SetupHooks hooks;
    hooks.console_fd = console_fd_;
    auto again = setup({.filter = "trace"}, hooks);
    ASSERT_FALSE(again.has_value());
    EXPECT_FALSE(enabled(Level::Debug, "tollmark"));  // the first filter stays
}

TEST(ColorFromEnvironment, NoColorMustBeNonEmpty) {
    const char* saved = std::getenv("NO_COLOR");
    const std::string saved_value = saved ? saved : "";
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(color_from_environment());
    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(color_from_environment());
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(color_from_environment());
    ::setenv("NO_COLOR", "0", 1);  // any non-empty value counts
    EXPECT_FALSE(color_from_environment());
    if (saved) {
        ::setenv("NO_COLOR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("NO_COLOR");
    }
}

// Colour is a console matter: the log file is a file and gets plain lines either way.
TEST_F(LoggingTest, ColourOnTheConsoleOnlyNeverInTheFile) {
    for (bool color : {true, false}) {
        reset_for_testing();
        ASSERT_EQ(::ftruncate(console_fd_, 0), 0);
        ::lseek(console_fd_, 0, SEEK_SET);
        const fs::path prefix = dir_ / (color ? "colour" : "plain") / "tollmark.log";
        auto handle = set_up({.filter = "info", .file = prefix.string(), .color = color});
        TM_INFO("tollmark", "Starting TOLLMARK v0.1.0");
        handle.reset();
        const std::string file = read_file(prefix.string() + ".2026-12-14");
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(console().find('\x1b') != std::string::npos, color);
        EXPECT_EQ(file.find('\x1b'), std::string::npos);
    }
}

// A file, a pipe or /dev/null is no terminal: no colour there, whatever NO_COLOR says.
TEST(ConsoleColor, OnlyForATerminal) {
    const char* saved = std::getenv("NO_COLOR");
    const std::string saved_value = saved ? saved : "";
    ::unsetenv("NO_COLOR");
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(console_color(p[1]));
    ::close(p[0]);
    ::close(p[1]);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_FALSE(console_color(null_fd));
    ::close(null_fd);
    // A terminal, when the test has one to open.
    const int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (tty >= 0) {
        EXPECT_TRUE(console_color(tty));
        ::setenv("NO_COLOR", "1", 1);
        EXPECT_FALSE(console_color(tty));
        ::close(tty);
    }
    if (saved) {
        ::setenv("NO_COLOR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("NO_COLOR");
    }
}

// A reload replaces the filter; the console and the file carry on.
TEST_F(LoggingTest, SetFilterChangesWhatPasses) {
    EXPECT_FALSE(set_filter("debug"));  // nothing installed yet
    const fs::path prefix = dir_ / "tollmark.log";
    auto handle = set_up({.filter = "info", .file = prefix.string(), .color = false});
    TM_DEBUG("tollmark::server", "hidden");
    EXPECT_TRUE(set_filter("warn,tollmark::server=debug"));
    TM_DEBUG("tollmark::server", "shown now");
    TM_INFO("tollmark", "below warn");
    EXPECT_TRUE(set_filter("not a [filter"));  // falls back to info, as at set-up
    TM_INFO("tollmark", "info again");
    TM_DEBUG("tollmark::server", "hidden again");
    handle.reset();
    for (const std::string& out : {console(), read_file(prefix.string() + ".2026-12-14")}) {
        EXPECT_THAT(out, HasSubstr("shown now"));
        EXPECT_THAT(out, HasSubstr("info again"));
        EXPECT_EQ(out.find("hidden"), std::string::npos);
        EXPECT_EQ(out.find("below warn"), std::string::npos);
    }
}

TEST_F(LoggingTest, FileExistsRightAfterSetUpAndGetsLinesWithoutThreadId) {
    const fs::path prefix = dir_ / "logs" / "nested" / "tollmark.log";
    const fs::path path = dir_ / "logs" / "nested" / "tollmark.log.2026-12-14";
    auto handle = set_up({.filter = "info", .file = prefix.string(), .color = false});
    EXPECT_TRUE(fs::is_regular_file(path));
    TM_INFO("tollmark", "Starting TOLLMARK v0.1.0");
    TM_WARN("tollmark::server", "degraded — falling back → remote");
    handle.reset();

    EXPECT_EQ(read_file(path),
              "2026-12-14T10:00:00.000000Z  INFO tollmark: Starting TOLLMARK v0.1.0\n"
              "2026-12-14T10:00:00.000000Z  WARN tollmark::server: degraded — falling back → remote\n");
    for (const std::string& line : lines_of(console()))
        EXPECT_TRUE(std::regex_match(line, kConsoleLine)) << line;
    EXPECT_EQ(lines_of(console()).size(), 2u);
}

// Relative values are taken from the working directory; an absent value writes no file at all.
TEST_F(LoggingTest, RelativeEmptyAndAbsentFileValues) {
    const fs::path saved = fs::current_path();
    fs::current_path(dir_);
    struct Case {
        std::optional<std::string> file;
        const char* created;  // relative to the working directory
    };
    for (const Case& c : {Case{"rel/dir/tollmark.log", "rel/dir/tollmark.log.2026-12-14"},
                          Case{"", "2026-12-14"}, Case{"only-dir/", "only-dir/2026-12-14"}}) {
        reset_for_testing();
        auto handle = set_up({.filter = "info", .file = c.file, .color = false});
        TM_INFO("tollmark", "hello");
        handle.reset();
        EXPECT_THAT(read_file(dir_ / c.created), HasSubstr("INFO tollmark: hello")) << *c.file;
    }

    fs::remove_all(dir_ / "rel");
    fs::remove_all(dir_ / "only-dir");
    fs::remove(dir_ / "2026-12-14");
    reset_for_testing();
    auto handle = set_up({.filter = "info", .color = false});
    TM_INFO("tollmark", "console only");
    handle.reset();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"console.out"});
    fs::current_path(saved);
}

TEST_F(LoggingTest, SetUpFailsWhenTheFirstFileCannotBeOpened) {
    std::ofstream(dir_ / "blocker") << "a file, not a directory";
    SetupHooks hooks;
    hooks.clock = &test_clock;
    hooks.console_fd = console_fd_;
    auto handle = setup({.filter = "info", .file = (dir_ / "blocker" / "tollmark.log").string()}, hooks);
    ASSERT_FALSE(handle.has_value());
    EXPECT_THAT(handle.error(), HasSubstr("Not a directory"));
    // Still not set up: nothing passes, and a later set-up works.
    EXPECT_FALSE(enabled(Level::Error, "tollmark"));
    auto retry = set_up({.filter = "info", .file = (dir_ / "ok.log").string()});
    EXPECT_TRUE(enabled(Level::Info, "tollmark"));
}

TEST_F(LoggingTest, MidnightSwitchesToTheNewDatesFile) {
    const fs::path prefix = dir_ / "tollmark.log";
    set_now(sys_days{2026y / 12 / 14} + 23h + 59min + 59s + 900ms);
    auto handle = set_up({.filter = "info", .file = prefix.string(), .color = false});
    TM_INFO("tollmark", "before midnight");
    set_now(sys_days{2026y / 12 / 15} + 100ms);
    TM_INFO("tollmark", "after midnight");
    handle.reset();

    EXPECT_EQ(read_file(dir_ / "tollmark.log.2026-12-14"),
              "2026-12-14T23:59:59.900000Z  INFO tollmark: before midnight\n");
    EXPECT_EQ(read_file(dir_ / "tollmark.log.2026-12-15"),
              "2026-12-15T00:00:00.100000Z  INFO tollmark: after midnight\n");
}

TEST_F(LoggingTest, MidnightWithAnUnopenableFileKeepsTheOldOne) {
    const fs::path prefix = dir_ / "tollmark.log";
    fs::create_directories(dir_ / "tollmark.log.2026-12-15");
    auto handle = set_up({.filter = "info", .file = prefix.string(), .color = false});
    TM_INFO("tollmark", "day one");
    set_now(sys_days{2026y / 12 / 15} + 1h);
    ::testing::internal::CaptureStderr();
    TM_INFO("tollmark", "day two");
    handle.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Couldn't create writer for logs: "));
    const std::vector<std::string> lines = lines_of(read_file(dir_ / "tollmark.log.2026-12-14"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("day two"));
}

TEST_F(LoggingTest, ReleasingTheHandleWritesOutEveryQueuedLine) {
    const fs::path prefix = dir_ / "tollmark.log";
    auto handle = set_up({.filter = "info", .file = prefix.string(), .color = false});
    for (int i = 0; i < 3000; ++i) TM_INFO("tollmark", "line {}", i);
    handle.reset();  // no waiting beyond this
    const std::vector<std::string> lines = lines_of(read_file(dir_ / "tollmark.log.2026-12-14"));
    ASSERT_EQ(lines.size(), 3000u);
    EXPECT_THAT(lines.back(), HasSubstr("line 2999"));

    // Events after the release still reach the console; the file is closed to them.
    TM_INFO("tollmark", "after release");
    EXPECT_THAT(console(), HasSubstr("after release"));
    EXPECT_EQ(lines_of(read_file(dir_ / "tollmark.log.2026-12-14")).size(), 3000u);
}

// Console lines come from the emitting threads; each must arrive whole.
TEST_F(LoggingTest, LinesFromManyThreadsNeverInterleave) {
    const fs::path prefix = dir_ / "tollmark.log";
    auto handle = set_up({.filter = "info", .file = prefix.string(), .color = false});
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) TM_INFO("tollmark::server", "t{} i{} {}", t, i, payload);
        });
    }
    for (auto& th : threads) th.join();
    handle.reset();

    const std::vector<std::string> console_lines = lines_of(console());
    const std::vector<std::string> file_lines = lines_of(read_file(dir_ / "tollmark.log.2026-12-14"));
    EXPECT_EQ(console_lines.size(), 2000u);
    EXPECT_EQ(file_lines.size(), 2000u);
    for (const std::string& l : console_lines) ASSERT_TRUE(std::regex_match(l, kConsoleLine)) << l;
    for (const std::string& l : file_lines) ASSERT_TRUE(std::regex_match(l, kFileLine)) << l;
}

}  // namespace
}  // namespace tollmark::log
