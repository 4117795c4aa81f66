// The usage ledger on disk: rows in and back out through the report, across restarts, old rows
// pruned, a full queue, and files that cannot be used as they are.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "usage/ledger.hpp"
#include "usage/report.hpp"

namespace fs = std::filesystem;
using namespace tollmark::usage;

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Row row(std::string route, std::string model, unsigned status = 200, std::optional<std::uint64_t> prompt = 10,
        std::optional<std::uint64_t> completion = 5, double total_ms = 100, std::int64_t age_ms = 0) {
    Row r;
    r.time_ms = now_ms() - age_ms;
    r.route = std::move(route);
    r.requested_model = model;
    r.answering_model = std::move(model);
    r.upstream = r.route == "local" || r.route == "fast-local" ? "local" : "default";
    r.status = status;
    r.prompt_tokens = prompt;
    r.completion_tokens = completion;
    r.ttfb_ms = total_ms / 2;
    r.total_ms = total_ms;
    r.bytes_in = 100;
    r.bytes_out = 200;
    return r;
}

class LedgerTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tollmark-ledger-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "usage.db").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    Report report(std::string_view by = "route") {
        auto r = read_report(path_, 0, by);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Report{};
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(LedgerTest, RowsOfEveryRouteComeBackGrouped) {
    {
        Ledger ledger({.path = path_});
        ASSERT_TRUE(ledger.usable());
        EXPECT_TRUE(ledger.record(row("local", "qwen", 200, 3, 4, 40)));
        EXPECT_TRUE(ledger.record(row("fast-local", "gpt-x", 200, 1, 1, 20)));
        EXPECT_TRUE(ledger.record(row("remote", "gpt-x", 200, 10, 5, 100)));
        EXPECT_TRUE(ledger.record(row("remote", "gpt-x", 502, std::nullopt, std::nullopt, 300)));
        EXPECT_TRUE(ledger.record(row("bypass", "gpt-y", 200, 7, 0, 60)));
        EXPECT_TRUE(ledger.record(row("fallback", "gpt-x", 429, 2, 0, 80)));
        ledger.flush();
        EXPECT_EQ(ledger.written(), 6u);
    }
    const Report r = report("route");
    ASSERT_EQ(r.lines.size(), 5u);
    EXPECT_EQ(r.lines[0].key, "bypass");
    EXPECT_EQ(r.lines[3].key, "local");
    const ReportLine& remote = r.lines[4];
    EXPECT_EQ(remote.key, "remote");
    EXPECT_EQ(remote.requests, 2u);
    EXPECT_EQ(remote.errors, 1u);
    EXPECT_EQ(remote.prompt_tokens, 10u);
    EXPECT_EQ(remote.total_ms.p50, 100.0);
    EXPECT_EQ(remote.total_ms.p95, 300.0);
    EXPECT_EQ(r.total.requests, 6u);
    EXPECT_EQ(r.total.local_requests, 2u);
    EXPECT_EQ(r.total.errors, 2u);  // the 502 and the 429
    EXPECT_EQ(r.total.prompt_tokens, 23u);
    EXPECT_EQ(r.total.local_tokens, 9u);

    const Report by_model = report("model");
    ASSERT_EQ(by_model.lines.size(), 3u);
    EXPECT_EQ(by_model.lines[0].key, "gpt-x");
    EXPECT_EQ(by_model.lines[0].requests, 4u);
}

TEST_F(LedgerTest, RestartKeepsRowsAndOldRowsArePruned) {
    constexpr std::int64_t kDay = 86'400'000;
    {
        Ledger ledger({.path = path_, .retention_days = 0});
        ledger.record(row("remote", "old", 200, 1, 1, 10, 3 * kDay));
        ledger.record(row("remote", "new", 200, 1, 1, 10));
    }
    EXPECT_EQ(report("model").total.requests, 2u);
    {
        // A retention of one day, applied when the ledger opens: the three-day-old row goes.
        Ledger ledger({.path = path_, .retention_days = 1});
        ledger.record(row("remote", "newer", 200, 1, 1, 10));
    }
    const Report r = report("model");
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0].key, "new");
    EXPECT_EQ(r.lines[1].key, "newer");
}

TEST_F(LedgerTest, FullQueueDropsAndCountsInsteadOfWaiting) {
    Ledger ledger({.path = path_, .queue_limit = 2, .batch_interval = std::chrono::hours(1)});
    int accepted = 0;
    for (int i = 0; i < 5; ++i) accepted += ledger.record(row("remote", "m")) ? 1 : 0;
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(ledger.dropped(), 3u);
    ledger.flush();
    EXPECT_EQ(ledger.written(), 2u);
}

TEST_F(LedgerTest, FilesThatCannotBeUsed) {
    // A folder that cannot be made: rows are dropped and counted, nothing throws.
    {
        Ledger ledger({.path = "/proc/tollmark-no-such-place/usage.db"});
        EXPECT_FALSE(ledger.usable());
        ledger.record(row("remote", "m"));
        ledger.flush();
        EXPECT_EQ(ledger.written(), 0u);
        EXPECT_EQ(ledger.dropped(), 1u);
    }
    // A file of a newer schema is left alone.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(
            sqlite3_exec(db, "CREATE TABLE future(x); PRAGMA user_version=99;", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
        Ledger ledger({.path = path_});
        EXPECT_FALSE(ledger.usable());
    }
    fs::remove(path_);
    // A damaged file is moved aside, its bytes kept, and a new ledger starts in its place.
    const std::string junk(4096, 'x');
    std::ofstream(path_) << junk;
    {
        Ledger ledger({.path = path_});
        EXPECT_TRUE(ledger.usable());
        ledger.record(row("remote", "m"));
    }
    EXPECT_EQ(report().total.requests, 1u);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        if (e.path().filename().string().starts_with("usage.db.damaged-")) {
            ++aside;
            std::ifstream in(e.path());
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                      junk);
        }
    }
    EXPECT_EQ(aside, 1);
}

TEST_F(LedgerTest, FirstSchemaIsMigrated) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        const std::string v1 =
            "CREATE TABLE requests (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, route TEXT NOT NULL,"
            " requested_model TEXT NOT NULL, answering_model TEXT NOT NULL, upstream TEXT NOT NULL, profile "
            "TEXT,"
            " streamed INTEGER NOT NULL, status INTEGER NOT NULL, prompt_tokens INTEGER, completion_tokens "
            "INTEGER,"
            " ttfb_ms REAL, total_ms REAL NOT NULL, bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, "
            "error TEXT);"
            "CREATE INDEX requests_time ON requests(time_ms);"
            "INSERT INTO requests VALUES (1, " +
            std::to_string(now_ms()) +
            ", 'remote', 'm1', 'm1', 'default', NULL, 0, 200, 1, 2, 5.0, 9.0, 10, 20, NULL);"
            "PRAGMA user_version=1;";
        ASSERT_EQ(sqlite3_exec(db, v1.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    {
        Ledger ledger({.path = path_});
        ASSERT_TRUE(ledger.usable());
        Row r = row("remote", "m2");
        r.endpoint = "embeddings";
        r.cached_tokens = 4;
        r.cost_pico = 7'000'000;
        r.saved_pico = 0;
        ledger.record(r);
    }
    // The row from before costs were kept counts as unpriced, in the rows and the roll-ups.
    const Report by_model = report("model");
    ASSERT_EQ(by_model.lines.size(), 2u);
    EXPECT_EQ(by_model.lines[0].unpriced, 1u);
    EXPECT_EQ(by_model.lines[1].unpriced, 0u);
    EXPECT_EQ(by_model.lines[1].cost_pico, 7'000'000u);
    ReadConnection conn(path_);
    auto summary = read_summary(conn, now_ms(), 0);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->today.unpriced, 1u);
    EXPECT_EQ(summary->today.cost_pico, 7'000'000u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT requested_model, endpoint FROM requests ORDER BY id", -1, &st,
                                 nullptr),
              SQLITE_OK);
    std::vector<std::string> seen;
    while (sqlite3_step(st) == SQLITE_ROW) {
        seen.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "/" +
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), kSchemaVersion);
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(seen, (std::vector<std::string>{"m1/chat", "m2/embeddings"}));
}

TEST_F(LedgerTest, ThirdSchemaGainsCostsAndRebuildsItsRollups) {
    const std::int64_t now = now_ms();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        // The file as the version with roll-ups left it; its roll-up line disagrees with its
        // row on purpose, to tell a rebuilt line from a kept one.
        const std::string v3 =
            "CREATE TABLE requests (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, route TEXT NOT NULL,"
            " requested_model TEXT NOT NULL, answering_model TEXT NOT NULL, upstream TEXT NOT NULL, profile "
            "TEXT,"
            " streamed INTEGER NOT NULL, status INTEGER NOT NULL, prompt_tokens INTEGER, completion_tokens "
            "INTEGER,"
            " ttfb_ms REAL, total_ms REAL NOT NULL, bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL,"
            " error TEXT, endpoint TEXT NOT NULL DEFAULT 'chat');"
            "CREATE INDEX requests_time ON requests(time_ms);"
            "CREATE TABLE rollups (dim INTEGER NOT NULL, hour INTEGER NOT NULL, key TEXT NOT NULL,"
            " requests INTEGER NOT NULL, local_requests INTEGER NOT NULL, errors INTEGER NOT NULL,"
            " prompt_tokens INTEGER NOT NULL, completion_tokens INTEGER NOT NULL, local_tokens INTEGER NOT "
            "NULL,"
            " ttfb BLOB, total BLOB, PRIMARY KEY (dim, hour, key)) WITHOUT ROWID;"
            "INSERT INTO requests VALUES (1, " +
            std::to_string(now) +
            ", 'fast-local', 'm1', 'qwen', 'local', NULL, 0, 200, 3, 4, 5.0, 9.0, 10, 20, NULL, 'chat');"
            "INSERT INTO rollups VALUES (3, " +
            std::to_string(now / 3'600'000) +
            ", '(none)', 7, 0, 0, 0, 0, 0, NULL, NULL);"
            "PRAGMA user_version=3;";
        ASSERT_EQ(sqlite3_exec(db, v3.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    {
        Ledger ledger({.path = path_});
        ASSERT_TRUE(ledger.usable());
        Row r = row("remote", "m2");
        r.cost_pico = 9;
        r.saved_pico = 0;
        ledger.record(r);
    }
    ReadConnection conn(path_);
    auto s = read_summary(conn, now_ms(), 0);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->today.requests, 2u);
    EXPECT_EQ(s->today.prompt_tokens, 13u);
    // The old row: unpriced, and a fast-local one whose saving is unknown.
    EXPECT_EQ(s->today.unpriced, 1u);
    EXPECT_EQ(s->today.saved_unknown, 1u);
    EXPECT_EQ(s->today.cost_pico, 9u);
}

}  // namespace

namespace {

std::int64_t count_rows(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM requests", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

TEST_F(LedgerTest, TwoWritersOpeningOneNewFileTogetherBothRecord) {
    // Each round a new file: both writers find it empty at the same moment and both must end
    // up with a schema they can use.
    for (int round = 0; round < 8; ++round) {
        const std::string path = (dir_ / ("together-" + std::to_string(round) + ".db")).string();
        std::atomic<int> ready{0};
        auto open_and_write = [&](std::string model) {
            ready.fetch_add(1);
            while (ready.load() < 2) {}
            Ledger ledger({.path = path});
            EXPECT_TRUE(ledger.usable()) << "round " << round;
            for (int i = 0; i < 20; ++i) ledger.record(row("remote", model));
            EXPECT_TRUE(ledger.flush());
            EXPECT_EQ(ledger.written(), 20u);
        };
        std::thread a(open_and_write, "a");
        std::thread b(open_and_write, "b");
        a.join();
        b.join();
        EXPECT_EQ(count_rows(path), 40) << "round " << round;
    }
}

// Another process's write transaction on the ledger's file, held until release_file(); null when
// it could not be taken.
sqlite3* hold_file(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK)
        return db;
    sqlite3_close(db);
    return nullptr;
}

bool release_file(sqlite3* db) {
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

TEST_F(LedgerTest, LockHeldPastTheBusyTimeoutKeepsRowsQueued) {
    Ledger ledger({.path = path_,
                   .queue_limit = 100,
                   .batch_interval = std::chrono::milliseconds(10),
                   .busy_timeout = std::chrono::milliseconds(20)});
    ASSERT_TRUE(ledger.usable());
    sqlite3* other = hold_file(path_);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(ledger.record(row("remote", "m")));
    // Many busy timeouts go by while the other process holds the file: nothing is written, and
    // nothing is dropped while the queue has room.
    EXPECT_FALSE(ledger.flush(std::chrono::milliseconds(300)));
    EXPECT_EQ(ledger.written(), 0u);
    EXPECT_EQ(ledger.dropped(), 0u);
    for (int i = 0; i < 60; ++i) ledger.record(row("remote", "m"));
    EXPECT_EQ(ledger.dropped(), 20u);  // only what found the queue full
    ASSERT_TRUE(release_file(other));
    EXPECT_TRUE(ledger.flush());
    EXPECT_EQ(ledger.written(), 100u);
    EXPECT_EQ(count_rows(path_), 100);
}

// A batch larger than one transaction is written in parts, each with its roll-ups; when the file
// is busy, the rows not yet written wait and no row is written twice.
TEST_F(LedgerTest, LargeBatchIsWrittenInPartsOnceEach) {
    Ledger ledger({.path = path_,
                   .queue_limit = 2000,
                   .batch_interval = std::chrono::milliseconds(10),
                   .busy_timeout = std::chrono::milliseconds(20)});
    ASSERT_TRUE(ledger.usable());
    sqlite3* other = hold_file(path_);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 1100; ++i) ASSERT_TRUE(ledger.record(row(i % 2 ? "remote" : "local", "m")));
    EXPECT_FALSE(ledger.flush(std::chrono::milliseconds(100)));
    ASSERT_TRUE(release_file(other));
    EXPECT_TRUE(ledger.flush());
    EXPECT_EQ(ledger.written(), 1100u);
    EXPECT_EQ(ledger.dropped(), 0u);
    EXPECT_EQ(count_rows(path_), 1100);
    // The roll-ups count every row once.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT dim, SUM(requests), SUM(local_requests) FROM rollups GROUP BY dim", -1,
                           &st, nullptr),
        SQLITE_OK);
    int dims = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++dims;
        EXPECT_EQ(sqlite3_column_int64(st, 1), 1100) << "dim " << sqlite3_column_int(st, 0);
        EXPECT_EQ(sqlite3_column_int64(st, 2), 550) << "dim " << sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_GT(dims, 0);
}

TEST_F(LedgerTest, PageCacheGoesBackOnceWritingStops) {
    Ledger ledger({.path = path_, .queue_limit = 20000, .batch_interval = std::chrono::milliseconds(10)});
    ASSERT_TRUE(ledger.usable());
    const auto before = sqlite3_memory_used();
    // Rows with distinct models, so that the indexes spread over many pages.
    for (int i = 0; i < 8000; ++i) ASSERT_TRUE(ledger.record(row("remote", "model-" + std::to_string(i))));
    ASSERT_TRUE(ledger.flush());
    const auto busy = sqlite3_memory_used();
    ASSERT_GT(busy - before, 256 * 1024) << "the writes should have filled the page cache";
    // Gone back within a few of the writer's idle rounds (a second of nothing to write).
    auto now = sqlite3_memory_used();
    for (int i = 0; i < 100 && now - before > (busy - before) / 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = sqlite3_memory_used();
    }
    EXPECT_LE(now - before, (busy - before) / 4)
        << "before " << before << ", busy " << busy << ", now " << now;
}

TEST_F(LedgerTest, FilesAndFoldersItCreatesAreTheOwnersOnly) {
    const fs::path nested = dir_ / "state" / "tollmark";
    const std::string path = (nested / "usage.db").string();
    {
        Ledger ledger({.path = path});
        ASSERT_TRUE(ledger.usable());
        ledger.record(row("remote", "m"));
        ledger.flush();
        ASSERT_TRUE(fs::exists(path + "-wal"));
        ASSERT_TRUE(fs::exists(path + "-shm"));
        for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
            EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << f;
        }
    }
    for (const fs::path& d : {dir_ / "state", nested}) {
        EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
    }
    // A file that is already there keeps the mode its owner gave it.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    { Ledger ledger({.path = path}); }
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
