// The dashboard's documents read hourly roll-ups: on a generated ledger (rows from an older
// schema migrated, rows written since, rows dated in the future) they must tell what the rows
// tell, and stay bounded with many distinct names.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include "usage/ledger.hpp"
#include "usage/report.hpp"
#include "usage/rollup.hpp"

namespace fs = std::filesystem;
using namespace tollmark::usage;

namespace {

// Time buckets come from integer division of epoch milliseconds by these sizes, so hours and days
// are counted from the epoch in UTC, with no local time zone or daylight saving.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

// Wall-clock time, which moves between calls. Each test samples it once and hands that value on,
// so rows, spans and expected buckets share one boundary even if an hour ends during the run.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives each test its own directory, named from the process id and the test name, so tests running
// at once in separate processes do not share a database file.
class RollupTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tollmark-rollup-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id and test name may have left, since
        // old rows would change the counts.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "usage.db").string();
    }
    // Runs after the test body has returned, so the ledger and connection local to it are already
    // destroyed when their files go.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string path_;
};

// Rows of every kind, spread over 45 days before `now` and two hours after it.
std::vector<Row> generated_rows(std::size_t n, std::int64_t now, unsigned seed) {
    // The seed fixes the sequence of draws, and each field takes from the same generator in turn.
    // Adding, removing or reordering a draw therefore changes the later fields and rows too.
    std::mt19937_64 rng(seed);
    auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
    const char* routes[] = {"local", "fast-local", "remote", "bypass", "fallback"};
    const char* upstreams[] = {"default", "alpha", "beta"};
    // Repeating 200 sets the weights: four rows in six succeed, and one in six each gets 429 or
    // 502.
    const unsigned statuses[] = {200, 200, 200, 200, 429, 502};
    // The median is e^5, about 148 ms, and one deviation either way spans roughly 33 to 665 ms, so
    // the times spread over widely different magnitudes.
    std::lognormal_distribution<double> times(5.0, 1.5);
    std::vector<Row> rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Row r;
        // The offset runs from 0 to one millisecond short of 45 days and two hours. It is drawn
        // unsigned because the generator's output is unsigned, then cast back before being added
        // to a signed time.
        r.time_ms = now - 45 * kDay +
                    static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(45 * kDay + 2 * kHour));
        r.route = routes[pick(5)];
        r.requested_model = "model-" + std::to_string(pick(30));
        r.answering_model = r.requested_model;
        // Both local routes share the upstream "local", so five routes map onto four upstreams and
        // the two breakdowns group the same rows differently.
        r.upstream = r.route == "local" || r.route == "fast-local" ? "local" : upstreams[pick(3)];
        // Two rows in three have no profile; the profile series has to gather those under
        // "(none)".
        if (pick(3) == 0) r.profile = pick(2) ? "team" : "ci";
        r.streamed = pick(2) == 0;
        r.status = statuses[pick(6)];
        // A fifth of the rows have no count at all, which differs from a count of 0, a value the
        // draw can also give.
        if (pick(5) > 0) r.prompt_tokens = pick(5000);
        if (pick(5) > 0) r.completion_tokens = pick(2000);
        // Drawn separately from the total time, so it can exceed it; the two are only used as
        // independent samples.
        if (pick(4) > 0) r.ttfb_ms = times(rng) / 4;
        r.total_ms = times(rng);
        if (pick(20) == 0) r.error = pick(2) ? "upstream" : "stream_break";
        // As the proxy prices rows: local answers are free, some models have no price, and a
        // fast-local answer saved something unless its named model has none.
        const bool local = r.upstream == "local";
        // An empty cost means unpriced and is counted apart from a cost of 0, so the two must not
        // be merged.
        if (local || pick(6) > 0) r.cost_pico = local ? 0 : rng() % 50'000'000'000;
        r.saved_pico = 0;
        if (r.route == "fast-local")
            r.saved_pico = pick(4) > 0 ? std::optional(rng() % 9'000'000'000) : std::nullopt;
        rows.push_back(std::move(r));
    }
    return rows;
}

// A file as the version before roll-ups left it.
void write_schema2_file(const std::string& path, const std::vector<Row>& rows) {
    // The ASSERT macros return from the enclosing function, which is why this helper returns void.
    // A failure in here ends the helper, not the calling test.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The table has no columns for cost or saving, so those generated values are dropped here.
    // Expected results are therefore read back from the file, not from the generated rows. BEGIN
    // stays open so that all inserts share one transaction, ended by the COMMIT below.
    const char* schema =
        "CREATE TABLE requests (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, route TEXT NOT NULL,"
        " requested_model TEXT NOT NULL, answering_model TEXT NOT NULL, upstream TEXT NOT NULL, profile TEXT,"
        " streamed INTEGER NOT NULL, status INTEGER NOT NULL, prompt_tokens INTEGER, completion_tokens "
        "INTEGER,"
        " ttfb_ms REAL, total_ms REAL NOT NULL, bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, error "
        "TEXT);"
        "CREATE INDEX requests_time ON requests(time_ms);"
        "ALTER TABLE requests ADD COLUMN endpoint TEXT NOT NULL DEFAULT 'chat';"
        "PRAGMA user_version=2; BEGIN;";
    ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // ?3 fills both model columns. The endpoint is not listed and takes its default, 'chat', while
    // streamed and the byte counts are fixed at 0.
    ASSERT_EQ(
        sqlite3_prepare_v2(db,
                           "INSERT INTO requests (time_ms, route, requested_model, answering_model, upstream,"
                           " profile, streamed, status, prompt_tokens, completion_tokens, ttfb_ms, total_ms,"
                           " bytes_in, bytes_out, error) VALUES (?1, ?2, ?3, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9,"
                           " ?10, 0, 0, ?11)",
                           -1, &st, nullptr),
        SQLITE_OK);
    for (const Row& r : rows) {
        sqlite3_bind_int64(st, 1, r.time_ms);
        sqlite3_bind_text(st, 2, r.route.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, r.requested_model.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, r.upstream.c_str(), -1, SQLITE_TRANSIENT);
        // Absent values need an explicit null: sqlite3_reset keeps the bindings, so without it a
        // row with no profile would be stored with the previous row's. The same holds for the
        // other optional fields below.
        if (r.profile)
            sqlite3_bind_text(st, 5, r.profile->c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, 5);
        sqlite3_bind_int(st, 6, static_cast<int>(r.status));
        if (r.prompt_tokens)
            sqlite3_bind_int64(st, 7, static_cast<sqlite3_int64>(*r.prompt_tokens));
        else
            sqlite3_bind_null(st, 7);
        if (r.completion_tokens)
            sqlite3_bind_int64(st, 8, static_cast<sqlite3_int64>(*r.completion_tokens));
        else
            sqlite3_bind_null(st, 8);
        if (r.ttfb_ms)
            sqlite3_bind_double(st, 9, *r.ttfb_ms);
        else
            sqlite3_bind_null(st, 9);
        sqlite3_bind_double(st, 10, r.total_ms);
        if (r.error)
            sqlite3_bind_text(st, 11, r.error->c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, 11);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_reset(st);
    }
    // The statement must be finalized before the close, because sqlite3_close refuses a connection
    // that still has one.
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// What the rows give, read from the rows: counts as they are, times as the bucket they fall in.
void expect_same_line(const ReportLine& from_rollups, const ReportLine& from_rows, const std::string& what) {
    SCOPED_TRACE(what + " " + from_rows.key);
    EXPECT_EQ(from_rollups.key, from_rows.key);
    EXPECT_EQ(from_rollups.requests, from_rows.requests);
    EXPECT_EQ(from_rollups.local_requests, from_rows.local_requests);
    EXPECT_EQ(from_rollups.errors, from_rows.errors);
    EXPECT_EQ(from_rollups.prompt_tokens, from_rows.prompt_tokens);
    EXPECT_EQ(from_rollups.completion_tokens, from_rows.completion_tokens);
    EXPECT_EQ(from_rollups.local_tokens, from_rows.local_tokens);
    EXPECT_EQ(from_rollups.cost_pico, from_rows.cost_pico);
    EXPECT_EQ(from_rollups.saved_pico, from_rows.saved_pico);
    EXPECT_EQ(from_rollups.unpriced, from_rows.unpriced);
    EXPECT_EQ(from_rollups.saved_unknown, from_rows.saved_unknown);
    // Roll-ups keep only the bucket of a time, so the exact percentile from the rows is first
    // reduced to its bucket's value. The results can then be compared without a tolerance, and a
    // missing percentile must be missing on both sides.
    auto bucketed = [](std::optional<double> v) -> std::optional<double> {
        if (!v) return std::nullopt;
        return bucket_value(time_bucket(*v));
    };
    EXPECT_EQ(from_rollups.ttfb_ms.p50, bucketed(from_rows.ttfb_ms.p50));
    EXPECT_EQ(from_rollups.ttfb_ms.p95, bucketed(from_rows.ttfb_ms.p95));
    EXPECT_EQ(from_rollups.total_ms.p50, bucketed(from_rows.total_ms.p50));
    EXPECT_EQ(from_rollups.total_ms.p95, bucketed(from_rows.total_ms.p95));
}

// The series the rows give, by SQL over the rows.
std::map<std::string, std::vector<std::uint64_t>, std::less<>> series_from_rows(
    const std::string& path, std::int64_t now, std::int64_t since, std::int64_t size, const std::string& key,
    const std::string& value) {
    // Both ends widen to whole buckets. With hours, a since of 7,300,000 gives first = 2, so rows
    // count from 7,200,000. At the other end, rows dated after now still count if they fall in the
    // bucket that holds now.
    const std::int64_t first = since / size;
    const std::int64_t last = now / size;
    sqlite3* db = nullptr;
    // EXPECT is used because a function that returns a value cannot contain ASSERT.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The key and value are SQL expressions, which cannot be bound as parameters, so they are
    // pasted in and must come from constants in this test. GROUP BY 1, 2 refers to the first two
    // result columns.
    const std::string sql = "SELECT time_ms / " + std::to_string(size) + ", " + key + ", SUM(" + value +
                            ") FROM requests WHERE time_ms >= ?1 AND time_ms < ?2 GROUP BY 1, 2";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, first * size);
    sqlite3_bind_int64(st, 2, (last + 1) * size);
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // The map copies the text into its own key, which it must, as SQLite's pointer is good
        // only until the next step. The key expression must not yield NULL, hence the COALESCE for
        // profiles.
        auto& v = out[reinterpret_cast<const char*>(sqlite3_column_text(st, 1))];
        // Gives each name the full span of buckets, filled with zeros, so hours or days without
        // rows stay at 0. Later rows of the same name find the size already right.
        v.resize(static_cast<std::size_t>(last - first + 1));
        v[static_cast<std::size_t>(sqlite3_column_int64(st, 0) - first)] +=
            static_cast<std::uint64_t>(sqlite3_column_int64(st, 2));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST_F(RollupTest, SummaryAndSeriesFromRollupsEqualThoseFromRows) {
    const std::int64_t now = now_ms();
    // An older file gains its roll-ups when first opened; rows written since add to them.
    write_schema2_file(path_, generated_rows(30'000, now, 1));
    {
        // The queue limit is far above the 5,000 rows, so they fit even if none has been written
        // yet.
        Ledger ledger({.path = path_, .retention_days = 0, .queue_limit = 100'000});
        ASSERT_TRUE(ledger.usable());
        for (Row& r : generated_rows(5'000, now, 2)) ASSERT_TRUE(ledger.record(std::move(r)));
        ASSERT_TRUE(ledger.flush());
        // Counts the rows recorded through this ledger, not the 30,000 already in the file.
        EXPECT_EQ(ledger.written(), 5'000u);
    }
    ReadConnection conn(path_);
    const std::int64_t midnight = now - now % kDay;
    // Spans that start on an hour, inside one, at midnight and after the last row.
    for (const std::int64_t since :
         {now - 7 * kDay, now - 24 * kHour - 1234, midnight - 3 * kHour, now - 50 * kDay, now + 3 * kHour}) {
        SCOPED_TRACE(since);
        auto s = read_summary(conn, now, since);
        ASSERT_TRUE(s) << s.error();
        // The period lines depend on now alone, so they must come out the same for each since in
        // the outer loop.
        for (auto [line, from] : {std::pair{&s->month, now - 30 * kDay}, std::pair{&s->week, now - 7 * kDay},
                                  std::pair{&s->today, midnight}}) {
            auto rows = read_report(path_, from, "route");
            ASSERT_TRUE(rows);
            auto expected = rows->total;
            // Percentiles are cleared on both sides, so for the periods only the key, counts and
            // sums are compared.
            expected.ttfb_ms = expected.total_ms = {};
            ReportLine got = *line;
            got.ttfb_ms = got.total_ms = {};
            expect_same_line(got, expected, "period");
        }
        // The shortest span reaches at least three hours back. 35,000 rows over 1,082 hours is
        // about 32 an hour, so close to a hundred rows make a missing route practically
        // impossible.
        EXPECT_EQ(s->routes.size(), since > now ? 0u : 5u);
        for (auto [lines, by] : {std::pair{&s->routes, "route"}, std::pair{&s->upstreams, "upstream"}}) {
            auto rows = read_report(path_, since, by);
            ASSERT_TRUE(rows);
            // Stops on a size mismatch, because the loop below indexes both lists. Lines are
            // compared by position, so their order has to agree too.
            ASSERT_EQ(lines->size(), rows->lines.size()) << by;
            for (std::size_t i = 0; i < lines->size(); ++i) expect_same_line((*lines)[i], rows->lines[i], by);
        }
    }
    struct SeriesCase {
        const char* bucket;
        const char* by;
        const char* metric;
        std::int64_t since;
        const char* key_sql;
    };
    // In SQL a number plus NULL is NULL, and SUM skips it. Without COALESCE, a row with 120 prompt
    // tokens and no completion count would add nothing instead of 120.
    const char* kTokens = "COALESCE(prompt_tokens, 0) + COALESCE(completion_tokens, 0)";
    // The SQL side never folds names together, so the 30 generated models have to stay within
    // kMaxBreakdownKeys for the model cases to match.
    const SeriesCase cases[] = {
        {"hour", "model", "tokens", now - 24 * kHour, "requested_model"},
        {"hour", "route", "requests", now - 3 * kDay - 777, "route"},
        {"day", "upstream", "requests", now - 30 * kDay, "upstream"},
        {"day", "profile", "tokens", now - 40 * kDay, "COALESCE(profile, '(none)')"},
        {"day", "model", "cost", now - 30 * kDay, "requested_model"},
        {"hour", "route", "saved", now - 2 * kDay, "route"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bucket) + " " + c.by + " " + c.metric);
        auto got = read_series(conn, now, c.since, c.bucket, c.by, c.metric);
        ASSERT_TRUE(got) << got.error();
        const std::int64_t size = std::string_view(c.bucket) == "hour" ? kHour : kDay;
        const std::string_view metric = c.metric;
        const auto want = series_from_rows(path_, now, c.since, size, c.key_sql,
                                           metric == "tokens"  ? kTokens
                                           : metric == "cost"  ? "COALESCE(cost_pico, 0)"
                                           : metric == "saved" ? "COALESCE(saved_pico, 0)"
                                                               : "1");
        // Compares names as well as numbers: a name whose rows add up to 0 must still appear, with
        // a zero in each bucket.
        EXPECT_EQ(got->values, want);
        // The first and last buckets both count, so a span of 24 hours has 25 hourly points and
        // one of 30 days has 31 daily ones.
        EXPECT_EQ(got->x.size(), static_cast<std::size_t>(now / size - c.since / size + 1));
    }
    // A span that starts after now (rows dated in the future are there): no buckets, no error.
    auto later = series_json(conn, now, now + 2 * kDay, "hour", "model", "tokens");
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, R"({"bucket":"hour","by":"model","metric":"tokens","series":[],"x":[]})");
}

TEST_F(RollupTest, ManyDistinctNamesAreCappedWithTheRestAsOther) {
    const std::int64_t now = now_ms();
    constexpr std::size_t kNames = 100'000;
    {
        // Room for all 100,050 rows, the crowd plus ten names of five, even if the writer has not
        // taken any yet.
        Ledger ledger({.path = path_, .retention_days = 0, .queue_limit = kNames + 1000});
        Row r;
        r.route = "remote";
        r.upstream = "default";
        r.status = 200;
        r.total_ms = 10;
        r.time_ms = now - 2 * kHour;
        // Ten names with many requests, then one request each for a crowd of others.
        for (int heavy = 0; heavy < 10; ++heavy) {
            for (int i = 0; i < 5; ++i) {
                r.requested_model = "heavy-" + std::to_string(heavy);
                ASSERT_TRUE(ledger.record(r));
            }
        }
        for (std::size_t i = 0; i < kNames; ++i) {
            r.requested_model = "name-" + std::to_string(i);
            // Spreads the crowd over 20 hours, 5,000 names in each, from now to 19 hours back. All
            // of it lies inside the 24-hour span read below, which the sum check relies on.
            r.time_ms = now - static_cast<std::int64_t>(i % 20) * kHour;
            ASSERT_TRUE(ledger.record(r));
        }
        ASSERT_TRUE(ledger.flush(std::chrono::minutes(2)));
    }
    ReadConnection conn(path_);
    auto s = read_series(conn, now, now - 24 * kHour, "hour", "model", "requests");
    ASSERT_TRUE(s) << s.error();
    // The extra key is kOtherKey, which holds the names beyond the cap.
    EXPECT_EQ(s->values.size(), kMaxBreakdownKeys + 1);
    ASSERT_TRUE(s->values.contains(kOtherKey));
    // With five requests against one, these names must outrank the crowd and keep their own
    // series.
    for (int heavy = 0; heavy < 10; ++heavy)
        EXPECT_TRUE(s->values.contains("heavy-" + std::to_string(heavy)));
    std::uint64_t sum = 0;
    for (const auto& [k, v] : s->values) {
        for (auto n : v) sum += n;
    }
    // Folding names into the rest must not lose or double a request: 100,000 single ones plus 10
    // times 5.
    EXPECT_EQ(sum, kNames + 50);
    auto doc = series_json(conn, now, now - 30 * kDay, "day", "model", "tokens");
    ASSERT_TRUE(doc);
    // The names alone would take over 600,000 bytes if all were written out, so this limit holds
    // only while the breakdown is capped.
    EXPECT_LT(doc->size(), 64u * 1024);
}

TEST(UsageTable, EscapesWhatWouldActOnTheTerminal) {
    Report r;
    ReportLine l;
    // The literal is split before "cba" because a hex escape takes in every hex digit that
    // follows, and c, b and a are hex digits.
    l.key =
        "evil\x1b]0;title\x07\r\nforged\xe2\x80\xae"
        "cba";  // ESC, BEL, CR, LF, RIGHT-TO-LEFT OVERRIDE
    l.requests = 1;
    r.lines.push_back(l);
    r.total.key = "total";
    const std::string table = format_table(r, "model");
    // The expected text is a raw string, so each backslash is a literal character: CR and LF must
    // appear as visible two-character escapes.
    EXPECT_NE(table.find(R"(evil\u{1b}]0;title\u{7}\r\nforged\u{202e}cba)"), std::string::npos) << table;
    EXPECT_EQ(table.find("\xe2\x80\xae"), std::string::npos);
    // The cast matters where char is signed: bytes of 0x80 and above would be negative and fail
    // the comparison. Printing int(c) shows the byte's number instead of sending the raw control
    // character to the terminal.
    for (char c : table) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    // The table has its header, the line, the total and the two notes: no forged line.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 5);
    const std::string json = format_json(r, "model");
    EXPECT_NE(json.find(R"("key":"evil\u001b]0;title\u0007\r\nforged)"), std::string::npos) << json;
    // Leaves out the last byte, which allows for a closing newline. Writing i + 1 < size() also
    // keeps an empty string from wrapping the unsigned bound.
    for (std::size_t i = 0; i + 1 < json.size(); ++i) EXPECT_GE(static_cast<unsigned char>(json[i]), 0x20);
}

}  // namespace
