#include "log/format.hpp"

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tollmark::log {
namespace {

using namespace std::chrono;

TimePoint at(year_month_day day, microseconds since_midnight) { return sys_days{day} + since_midnight; }

const TimePoint kSample = at(2026y / 12 / 14, 10h + 123456us);

std::string strip_escapes(const std::string& s) {
    return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

TEST(FormatLine, ConsoleLayout) {
    EXPECT_EQ(format_line(kSample, Level::Info, 2, "tollmark::server", "message", false),
              "2026-12-14T10:00:00.123456Z  INFO ThreadId(02) tollmark::server: message\n");
}

TEST(FormatLine, FileLayoutHasNoThreadId) {
    EXPECT_EQ(format_line(kSample, Level::Warn, std::nullopt, "tollmark", "a → b — c", false),
              "2026-12-14T10:00:00.123456Z  WARN tollmark: a → b — c\n");
}

TEST(FormatLine, EveryLevelRightAlignedInFiveColumns) {
    const std::regex layout(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) )"
                            R"(ThreadId\(\d{2,}\) tollmark::x: m\n$)");
    struct Case {
        Level level;
        const char* shown;
    };
    for (const Case& c :
         {Case{Level::Trace, "TRACE"}, Case{Level::Debug, "DEBUG"}, Case{Level::Info, " INFO"},
          Case{Level::Warn, " WARN"}, Case{Level::Error, "ERROR"}}) {
        const std::string line = format_line(kSample, c.level, 7, "tollmark::x", "m", false);
        EXPECT_TRUE(std::regex_match(line, layout)) << line;
        EXPECT_EQ(line.substr(28, 5), c.shown) << line;
    }
}

TEST(FormatLine, ThreadNumbersPadToTwoDigitsAndGrow) {
    EXPECT_NE(format_line(kSample, Level::Info, 1, "t", "m", false).find(" ThreadId(01) "),
              std::string::npos);
    EXPECT_NE(format_line(kSample, Level::Info, 123, "t", "m", false).find(" ThreadId(123) "),
              std::string::npos);
}

TEST(FormatLine, ColourOnlyAddsEscapes) {
    for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
        for (std::optional<unsigned> thread : {std::optional<unsigned>(3), std::optional<unsigned>()}) {
            const std::string plain = format_line(kSample, level, thread, "tollmark::server", "hello", false);
            const std::string coloured =
                format_line(kSample, level, thread, "tollmark::server", "hello", true);
            EXPECT_EQ(plain.find('\x1b'), std::string::npos);
            EXPECT_NE(coloured.find("\x1b["), std::string::npos);
            EXPECT_EQ(strip_escapes(coloured), plain);
        }
    }
}

// One event is one line, and logged input cannot write escape sequences to a terminal.
TEST(FormatLine, ControlCharactersAreEscaped) {
    struct Case {
        std::string message;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"two\nlines", "two\\nlines"},
        {"cr\r\nlf", "cr\\r\\nlf"},
        {"bell\a", "bell\\u{7}"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {std::string("nul\0byte", 8), "nul\\u{0}byte"},
        {"del\x7f", "del\\u{7f}"},
        {"tab\tstays", "tab\tstays"},
        {"ünïcödé → ok", "ünïcödé → ok"},
        // C1 controls and marks that reorder or hide text in a terminal
        {"csi\xc2\x9b"
         "31m",
         "csi\\u{9b}31m"},
        {"abc\xe2\x80\xae"
         "cba",
         "abc\\u{202e}cba"},
        {"zero\xe2\x80\x8bwidth", "zero\\u{200b}width"},
    };
    for (const Case& c : cases) {
        for (bool color : {false, true}) {
            const std::string line =
                strip_escapes(format_line(kSample, Level::Info, 1, "t", c.message, color));
            EXPECT_EQ(line, "2026-12-14T10:00:00.123456Z  INFO ThreadId(01) t: " + c.shown + "\n");
        }
    }
    EXPECT_EQ(format_line(kSample, Level::Info, std::nullopt, "evil\ntarget", "m", false),
              "2026-12-14T10:00:00.123456Z  INFO evil\\ntarget: m\n");
}

// A message from outside may be huge; its line is cut, at a character boundary, saying so.
TEST(FormatLine, LongMessagesAreCut) {
    const std::string message = "é" + std::string(20000, 'x');
    const std::string line = format_line(kSample, Level::Info, std::nullopt, "t", message, false);
    const std::string head = "2026-12-14T10:00:00.123456Z  INFO t: é";
    ASSERT_TRUE(line.starts_with(head));
    EXPECT_EQ(line.size(), head.size() + (16 * 1024 - 2) + std::string(" \u2026 [3618 more bytes]\n").size());
    EXPECT_TRUE(line.ends_with(" \u2026 [3618 more bytes]\n")) << line.substr(line.size() - 40);
}

TEST(FormatTimestamp, UtcWithMicroseconds) {
    struct Case {
        TimePoint t;
        const char* text;
    };
    const std::vector<Case> cases = {
        {kSample, "2026-12-14T10:00:00.123456Z"},
        {at(2026y / 12 / 14, 0us), "2026-12-14T00:00:00.000000Z"},
        // Nanoseconds are cut, never rounded into the next second (or day).
        {sys_days{2026y / 12 / 14} + 23h + 59min + 59s + 999'999'999ns, "2026-12-14T23:59:59.999999Z"},
        {at(2028y / 2 / 29, 12h + 34min + 56s + 7us), "2028-02-29T12:34:56.000007Z"},
        {TimePoint{}, "1970-01-01T00:00:00.000000Z"},
        {TimePoint{} - 1us, "1969-12-31T23:59:59.999999Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_timestamp(c.t), c.text);
}

TEST(ThreadNumber, StablePerThreadAndDistinctAcrossThreads) {
    const unsigned mine = current_thread_number();
    EXPECT_EQ(current_thread_number(), mine);
    std::vector<unsigned> numbers(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        threads.emplace_back([&numbers, i] { numbers[i] = current_thread_number(); });
    }
    for (auto& t : threads) t.join();
    std::set<unsigned> distinct(numbers.begin(), numbers.end());
    distinct.insert(mine);
    EXPECT_EQ(distinct.size(), numbers.size() + 1);
    EXPECT_GE(*distinct.begin(), 1u);
}

}  // namespace
}  // namespace tollmark::log
