#include "log/file_writer.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tollmark::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;

std::int64_t day_of(year_month_day d) { return sys_days{d}.time_since_epoch().count(); }

const std::int64_t kDay = day_of(2026y / 12 / 14);

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("tollmark-writer-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST(LogFilePath, PrefixDotAndUtcDate) {
    struct Case {
        const char* file;
        std::int64_t day;
        const char* path;
    };
    const std::vector<Case> cases = {
        {"tollmark.log", kDay, "tollmark.log.2026-12-14"},
        {"logs/tollmark.log", kDay, "logs/tollmark.log.2026-12-14"},
        {"/var/log/tm/tollmark.log", kDay, "/var/log/tm/tollmark.log.2026-12-14"},
        {"tollmark.log", day_of(2027y / 1 / 5), "tollmark.log.2027-01-05"},
        {"tollmark.log", day_of(2028y / 2 / 29), "tollmark.log.2028-02-29"},
        {"tollmark.log", 0, "tollmark.log.1970-01-01"},
        // No name part: the date alone, in the directory the value names.
        {"", kDay, "2026-12-14"},
        {"logs/", kDay, "logs/2026-12-14"},
        {"/tmp/x/", kDay, "/tmp/x/2026-12-14"},
        {"..", kDay, "../2026-12-14"},
        {"logs/.", kDay, "logs/./2026-12-14"},
    };
    for (const Case& c : cases) EXPECT_EQ(log_file_path(c.file, c.day), fs::path(c.path)) << c.file;
}

TEST(UtcDay, CountsWholeUtcDays) {
    EXPECT_EQ(utc_day(sys_days{2026y / 12 / 14} + 23h + 59min + 59s + 999ms), kDay);
    EXPECT_EQ(utc_day(sys_days{2026y / 12 / 15}), kDay + 1);
    EXPECT_EQ(utc_day(system_clock::time_point{} - 1s), -1);
}

TEST(LineQueue, DropsWhenFullInsteadOfWaiting) {
    LineQueue q(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.try_push({kDay, "line" + std::to_string(i)}));
    EXPECT_FALSE(q.try_push({kDay, "dropped"}));
    EXPECT_FALSE(q.try_push({kDay, "dropped too"}));
    EXPECT_EQ(q.size(), 3u);

    std::deque<QueuedLine> out;
    ASSERT_TRUE(q.pop_all(out));
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i].text, "line" + std::to_string(i));

    // Room again once the consumer took the lines.
    EXPECT_TRUE(q.try_push({kDay, "after"}));
}

// A few huge lines cannot take more memory than the byte bound, and the drops are counted.
TEST(LineQueue, BoundedInBytesToo) {
    LineQueue q(100, 10);
    EXPECT_TRUE(q.try_push({kDay, "12345"}));
    EXPECT_TRUE(q.try_push({kDay, "1234"}));
    EXPECT_FALSE(q.try_push({kDay, "12"}));
    EXPECT_FALSE(q.try_push({kDay, std::string(1 << 20, 'x')}));
    EXPECT_EQ(q.take_dropped(), 2u);
    EXPECT_EQ(q.take_dropped(), 0u);
    std::deque<QueuedLine> out;
    ASSERT_TRUE(q.pop_all(out));
    EXPECT_TRUE(q.try_push({kDay, "0123456789"}));  // the bytes are free again
}

TEST(LineQueue, CloseRefusesNewLinesButHandsOverQueuedOnes) {
    LineQueue q(10);
    ASSERT_TRUE(q.try_push({kDay, "a"}));
    ASSERT_TRUE(q.try_push({kDay, "b"}));
    q.close();
    EXPECT_FALSE(q.try_push({kDay, "late"}));
    std::deque<QueuedLine> out;
    ASSERT_TRUE(q.pop_all(out));
    EXPECT_EQ(out.size(), 2u);
    out.clear();
    EXPECT_FALSE(q.pop_all(out));  // closed and empty: the consumer stops instead of waiting
}

TEST(LineQueue, CloseWakesAWaitingConsumer) {
    LineQueue q(10);
    std::thread consumer([&] {
        std::deque<QueuedLine> out;
        while (q.pop_all(out)) {}
    });
    q.close();
    consumer.join();  // hangs here if close() does not wake the consumer
}

using FileWriterTest = TempDir;

TEST_F(FileWriterTest, CreatesDirectoriesAndTheFileAtStart) {
    const fs::path file = dir_ / "a" / "b" / "tollmark.log";
    auto writer = FileWriter::start(file.string(), kDay);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    const fs::path expected = dir_ / "a" / "b" / "tollmark.log.2026-12-14";
    EXPECT_TRUE(fs::is_regular_file(expected));  // before any line
    EXPECT_EQ((*writer)->current_path(), expected);
    // Log lines tell what clients asked: the file and the folders made for it are the owner's.
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b"}) {
        EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
    }
}

TEST_F(FileWriterTest, AppendsToAnExistingFile) {
    const fs::path path = dir_ / "tollmark.log.2026-12-14";
    std::ofstream(path) << "from before\n";
    {
        auto writer = FileWriter::start((dir_ / "tollmark.log").string(), kDay);
        ASSERT_TRUE(writer.has_value()) << writer.error();
        (*writer)->push(kDay, "new line\n");
        (*writer)->shutdown();
    }
    EXPECT_EQ(read_file(path), "from before\nnew line\n");
}

TEST_F(FileWriterTest, ShutdownWritesOutEveryQueuedLine) {
    const fs::path path = dir_ / "t.log.2026-12-14";
    auto writer = FileWriter::start((dir_ / "t.log").string(), kDay);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_TRUE((*writer)->push(kDay, line));
        expected += line;
    }
    (*writer)->shutdown();
    EXPECT_EQ(read_file(path), expected);
    EXPECT_FALSE((*writer)->push(kDay, "after shutdown\n"));
    (*writer)->shutdown();  // a second release is harmless
    EXPECT_EQ(read_file(path), expected);
}

// The emitting side never waits for the writer: with no room every line is dropped at once.
TEST_F(FileWriterTest, FullQueueDropsThroughTheWholeWriter) {
    auto writer = FileWriter::start((dir_ / "t.log").string(), kDay, /*capacity=*/0);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    for (int i = 0; i < 100; ++i) EXPECT_FALSE((*writer)->push(kDay, "dropped\n"));
    (*writer)->shutdown();
    EXPECT_EQ(read_file(dir_ / "t.log.2026-12-14"), "");
}

TEST_F(FileWriterTest, LinesOfANewDateGoToTheNewDatesFile) {
    auto writer = FileWriter::start((dir_ / "t.log").string(), kDay);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    (*writer)->push(kDay, "evening\n");
    (*writer)->push(kDay + 1, "after midnight\n");
    (*writer)->push(kDay, "late line stamped before midnight\n");  // never back to an older file
    (*writer)->push(kDay + 3, "days later\n");
    (*writer)->shutdown();
    EXPECT_EQ(read_file(dir_ / "t.log.2026-12-14"), "evening\n");
    EXPECT_EQ(read_file(dir_ / "t.log.2026-12-15"), "after midnight\nlate line stamped before midnight\n");
    EXPECT_FALSE(fs::exists(dir_ / "t.log.2026-12-16"));
    EXPECT_EQ(read_file(dir_ / "t.log.2026-12-17"), "days later\n");
}

TEST_F(FileWriterTest, NewDateThatCannotBeOpenedKeepsTheOldFile) {
    // A directory where the next day's file belongs makes opening it fail.
    fs::create_directories(dir_ / "t.log.2026-12-15");
    auto writer = FileWriter::start((dir_ / "t.log").string(), kDay);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ::testing::internal::CaptureStderr();
    (*writer)->push(kDay, "one\n");
    (*writer)->push(kDay + 1, "two\n");
    (*writer)->push(kDay + 1, "three\n");
    (*writer)->push(kDay + 2, "four\n");
    (*writer)->shutdown();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_file(dir_ / "t.log.2026-12-14"), "one\ntwo\nthree\n");
    // Reported once for the failed date, and the following date is tried afresh.
    EXPECT_EQ(err.find("Couldn't create writer for logs: "), 0u) << err;
    EXPECT_THAT(err, HasSubstr("t.log.2026-12-15"));
    EXPECT_EQ(err.find("Couldn't create writer", 1), std::string::npos) << err;
    EXPECT_EQ(read_file(dir_ / "t.log.2026-12-16"), "four\n");
}

TEST_F(FileWriterTest, StartFailsWithTheCauseWhenTheFileCannotBeOpened) {
    std::ofstream(dir_ / "plain") << "x";
    struct Case {
        fs::path file;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {dir_ / "plain" / "sub" / "t.log", "Not a directory"},  // a file where a directory must be
        {dir_ / "t.log.2026-12-14" / "", "2026-12-14"},         // a directory where the file must be
    };
    fs::create_directories(dir_ / "t.log.2026-12-14" / "2026-12-14");
    for (const Case& c : cases) {
        auto writer = FileWriter::start(c.file.string(), kDay);
        ASSERT_FALSE(writer.has_value()) << c.file;
        EXPECT_THAT(writer.error(), HasSubstr(c.cause));
        EXPECT_THAT(writer.error(), HasSubstr("os error"));
    }
}

TEST_F(FileWriterTest, ManyProducersLoseNoLineBelowCapacity) {
    auto writer = FileWriter::start((dir_ / "t.log").string(), kDay);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
                (*writer)->push(kDay, "p" + std::to_string(t) + " " + std::to_string(i) + "\n");
        });
    }
    for (auto& p : producers) p.join();
    (*writer)->shutdown();
    const std::string text = read_file(dir_ / "t.log.2026-12-14");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8000);
}

}  // namespace
}  // namespace tollmark::log
