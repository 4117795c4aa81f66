// The usage report: spans of time, percentiles, and the exact table and JSON of a small ledger.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "usage/ledger.hpp"
#include "usage/report.hpp"

namespace fs = std::filesystem;
using namespace tollmark::usage;

namespace {

// Checks the usage report end to end: rows go through a Ledger into a database file in a temporary
// directory, and the report functions read that file back by its path. Most expectations are whole
// strings, so column widths, key order and rounding are all part of what is fixed here. Times are
// milliseconds since 1970 in UTC and money is in pico-dollars, with an empty optional meaning that
// the amount is unknown, as distinct from zero. Each ledger lives in an inner scope that ends
// before anything is read. One test generates rows and compares the report with sums it makes
// itself, and the last formats hand-filled Report values without a database.
TEST(UsageReport, SinceAndPercentiles) {
    const std::int64_t now = 1'800'000'000'000;
    struct Case {
        const char* text;
        std::optional<std::int64_t> since;
    };
    // A span is subtracted from now, while a date means midnight UTC of that day whatever now is.
    // The rest must give no value: a day that is not in the calendar, a number without a unit, a
    // unit without a number, a negative span, an unsupported unit and empty text.
    const Case cases[] = {
        {"24h", now - 24 * 3'600'000LL},
        {"7d", now - 7 * 86'400'000LL},
        {"30d", now - 30 * 86'400'000LL},
        {"2026-12-01", 1'796'083'200'000},
        {"2026-02-30", std::nullopt},
        {"7", std::nullopt},
        {"d", std::nullopt},
        {"-1d", std::nullopt},
        {"1w", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_since(c.text, now), c.since) << c.text;

    // The input is unsorted on purpose. The results are members of the sample, not interpolated
    // values: for five values, 0.5 gives the third smallest, 3, and 0.95 gives the largest, 5.
    std::vector<double> v = {5, 1, 4, 2, 3};
    EXPECT_EQ(percentile(v, 0.5), 3.0);
    EXPECT_EQ(percentile(v, 0.95), 5.0);
    // An empty sample has no percentile, which must stay distinct from a percentile of 0.
    std::vector<double> none;
    EXPECT_EQ(percentile(none, 0.5), std::nullopt);
}

TEST(UsageReport, TableAndJsonOfASmallLedger) {
    // The process id keeps simultaneous runs apart; removing the directory first clears what an
    // aborted run with the same id may have left, since leftover rows would change every total.
    const fs::path dir = fs::temp_directory_path() / ("tollmark-report-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string path = (dir / "usage.db").string();
    {
        // The ledger is destroyed at the end of this block, so the reads below start only after
        // the writer has gone.
        Ledger ledger({.path = path});
        auto add = [&](std::string route, std::string model, unsigned status, std::uint64_t p,
                       std::uint64_t c, double ttfb, double total, std::optional<std::uint64_t> cost,
                       std::uint64_t saved) {
            Row r;
            r.time_ms = 1'796'083'200'000 + 3'600'000;  // 2026-12-01 01:00 UTC
            r.route = route;
            // One name serves as both requested and answering model, so this test cannot tell
            // which of the two the grouping by model uses.
            r.requested_model = r.answering_model = model;
            // Even the local routes get this upstream, yet the table expects two local requests of
            // four. The local share therefore follows from the route and not from the upstream.
            r.upstream = "default";
            r.status = status;
            r.prompt_tokens = p;
            r.completion_tokens = c;
            r.ttfb_ms = ttfb;
            r.total_ms = total;
            r.cost_pico = cost;
            r.saved_pico = saved;
            ledger.record(r);
        };
        add("local", "qwen", 200, 30, 10, 12, 40, 0, 0);
        add("remote", "gpt-x", 200, 100, 50, 80, 900, 1'250'000'000, 0);
        add("remote", "gpt-x", 502, 0, 0, 300, 300, std::nullopt, 0);  // unpriced
        // Saved $0.0000625: rounded half up in the table, exact in the JSON.
        add("fast-local", "gpt-x", 200, 20, 5, 10, 30, 0, 62'500'000);
    }
    // A start of 0 takes in every row. The grouping is passed again to format_table, where it
    // titles the first column.
    auto r = read_report(path, 0, "model");
    ASSERT_TRUE(r) << r.error();
    // The total line's percentiles come from all rows together, not from the group lines: the
    // first-byte times 10, 12, 80 and 300 give 12 at p50 and 300 at p95. The saving of 62.5
    // micro-dollars shows as $0.000063, and gpt-x has one local answer in three, hence 33.3%.
    EXPECT_EQ(
        format_table(*r, "model"),
        "model  requests  prompt  completion   local  errors      spent      saved  unpriced  ttfb p50  "
        "ttfb p95  total p50  total p95\n"
        "gpt-x         3     120          55   33.3%       1  $0.001250  $0.000063         1        80  "
        "     300        300        900\n"
        "qwen          1      30          10  100.0%       0  $0.000000  $0.000000         0        12  "
        "      12         40         40\n"
        "total         4     150          65   50.0%       1  $0.001250  $0.000063         1        12  "
        "     300         40        900\n"
        "(times in milliseconds; local: share of requests answered by the local server)\n"
        "(spent, saved: US dollars; saved: local answers at the named model's price; unpriced: requests "
        "without a price, not in spent)\n");
    auto by_day = read_report(path, 0, "day");
    ASSERT_TRUE(by_day);
    // All four rows fall on one day, so the single day line and the total hold the same figures.
    // Keys are in alphabetical order, and money is a string that keeps 0.0000625 exact where the
    // table rounds.
    const std::string day_line =
        R"("completion_tokens":65,"errors":1,"key":"2026-12-01","local_requests":2,"local_share":0.5000,)"
        R"("prompt_tokens":150,"requests":4,"saved_unknown_requests":0,"saved_usd":"0.0000625",)"
        R"("spent_usd":"0.00125","total_ms":{"p50":40.0,"p95":900.0},"ttfb_ms":{"p50":12.0,"p95":300.0},)"
        R"("unpriced_requests":1})";
    std::string total_line = day_line;
    // Only the key differs between the two objects; 10 is the length of the date being replaced.
    total_line.replace(total_line.find("2026-12-01"), 10, "total");
    EXPECT_EQ(format_json(*by_day, "day"),
              R"({"by":"day","lines":[{)" + day_line + R"(],"total":{)" + total_line + "}\n");
    // Nothing since a later time: no lines, a zero total.
    auto later = read_report(path, 1'900'000'000'000, "model");
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->lines.empty());
    EXPECT_EQ(later->total.requests, 0u);

    // A ledger file that does not exist is an error naming the path, unlike the existing ledger
    // above, which gives an empty report when no row matches.
    auto missing = read_report((dir / "none.db").string(), 0, "model");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no usage ledger at " + (dir / "none.db").string());
    fs::remove_all(dir);
}

// The documents the dashboard reads, for a fixed "now" over a small ledger.
TEST(UsageReport, DashboardDocuments) {
    const fs::path dir = fs::temp_directory_path() / ("tollmark-dash-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string path = (dir / "usage.db").string();
    constexpr std::int64_t kHour = 3'600'000;
    // The odd 1234 ms put now just past the hour, so that rounding down to a bucket is really
    // exercised.
    const std::int64_t now = 1'796'083'200'000 + 10 * kHour + 1234;  // 2026-12-01 10:00:01.234 UTC
    {
        // The expected documents include rows from 27 hours before now, so they rely on a
        // retention of 0 not dropping them.
        Ledger ledger({.path = path, .retention_days = 0});
        auto add = [&](std::int64_t at, std::string route, std::string model, unsigned status,
                       std::optional<std::uint64_t> p, std::optional<std::uint64_t> c,
                       std::optional<std::uint64_t> cost, std::optional<std::uint64_t> saved) {
            Row r;
            r.time_ms = at;
            r.route = route;
            r.requested_model = r.answering_model = model;
            r.upstream = route == "remote" ? "default" : "local";
            r.profile = "team";
            r.status = status;
            r.prompt_tokens = p;
            r.completion_tokens = c;
            r.ttfb_ms = 5;
            r.total_ms = 50;
            r.cost_pico = cost;
            r.saved_pico = saved;
            ledger.record(r);
        };
        add(now - 1 * kHour, "remote", "gpt-x", 200, 10, 5, 3'000'000'000, 0);
        add(now - 1 * kHour, "fast-local", "qwen", 200, 3, 2, 0, 500'000'000);
        // Yesterday, the named model unpriced: neither cost nor saving known.
        add(now - 26 * kHour, "fast-local", "gpt-y", 502, std::nullopt, std::nullopt, 0, std::nullopt);
        add(now - 27 * kHour, "remote", "gpt-y", 200, 1, 1, std::nullopt, 0);
    }
    // The start works out to exactly 08:00. Rows written at 09:00:01.234 land in the middle
    // bucket, and the empty buckets are still present as zeros. The x values are seconds, not
    // milliseconds.
    auto series = series_json(path, now, now - 2 * kHour - 1234, "hour", "route", "requests");
    ASSERT_TRUE(series) << series.error();
    // Buckets of 08:00, 09:00 and 10:00 UTC.
    EXPECT_EQ(*series, R"({"bucket":"hour","by":"route","metric":"requests","series":[)"
                       R"({"key":"fast-local","values":[0,1,0]},{"key":"remote","values":[0,1,0]}],)"
                       R"("x":[1796112000,1796115600,1796119200]})");
    // The start is 10:00:01.234 on 29 November, but the first bucket begins at that day's
    // midnight. Prompt and completion tokens are added, 10 + 5 for gpt-x, and the row with unknown
    // counts adds nothing to gpt-y's 2.
    auto tokens = series_json(path, now, now - 2 * 86'400'000, "day", "model", "tokens");
    ASSERT_TRUE(tokens);
    EXPECT_EQ(*tokens, R"({"bucket":"day","by":"model","metric":"tokens","series":[)"
                       R"({"key":"gpt-x","values":[0,0,15]},{"key":"gpt-y","values":[0,2,0]},)"
                       R"({"key":"qwen","values":[0,0,5]}],"x":[1795910400,1795996800,1796083200]})");
    // Money per bucket as exact strings of dollars.
    auto cost = series_json(path, now, now - 2 * 86'400'000, "day", "model", "cost");
    ASSERT_TRUE(cost);
    EXPECT_EQ(
        *cost,
        R"({"bucket":"day","by":"model","metric":"cost","series":[)"
        R"({"key":"gpt-x","values":["0.00","0.00","0.003"]},{"key":"gpt-y","values":["0.00","0.00","0.00"]},)"
        R"({"key":"qwen","values":["0.00","0.00","0.00"]}],"x":[1795910400,1795996800,1796083200]})");
    // Groups that saved nothing keep their series, and a zero amount is written with two decimals.
    auto saved = series_json(path, now, now - 2 * kHour - 1234, "hour", "route", "saved");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, R"({"bucket":"hour","by":"route","metric":"saved","series":[)"
                      R"({"key":"fast-local","values":["0.00","0.0005","0.00"]},)"
                      R"({"key":"remote","values":["0.00","0.00","0.00"]}],)"
                      R"("x":[1796112000,1796115600,1796119200]})");

    // The rows come back last recorded first, not latest first: the row of 27 hours ago was added
    // after the one of 26 hours ago and so leads. Unknown tokens, cost and saving appear as null,
    // while a known zero is "0.00".
    auto recent = recent_json(path, 2);
    ASSERT_TRUE(recent);
    EXPECT_EQ(
        *recent,
        R"({"rows":[{"answering_model":"gpt-y","cache_write_tokens":null,"cached_tokens":null,"completion_tokens":1,"cost_usd":null,"endpoint":"chat",)"
        R"("error":null,"model":"gpt-y","prompt_tokens":1,"route":"remote","saved_usd":"0.00","status":200,)"
        R"("streamed":false,"time_ms":1796022001234,"total_ms":50.0,"ttfb_ms":5.0,"upstream":"default"},)"
        R"({"answering_model":"gpt-y","cache_write_tokens":null,"cached_tokens":null,"completion_tokens":null,"cost_usd":"0.00","endpoint":"chat",)"
        R"("error":null,"model":"gpt-y","prompt_tokens":null,"route":"fast-local","saved_usd":null,)"
        R"("status":502,"streamed":false,"time_ms":1796025601234,"total_ms":50.0,"ttfb_ms":5.0,)"
        R"("upstream":"local"}]})");

    auto summary = summary_json(path, now, now - 7 * 86'400'000);
    ASSERT_TRUE(summary);
    // All four rows are within 30 days. The token share is local tokens over all tokens, 5 / (14 +
    // 8) = 0.2273, whereas the request share is 2 / 4.
    const std::string periods =
        R"({"periods":{"30d":{"completion_tokens":8,"errors":1,"local_requests":2,"local_share":0.5000,)"
        R"("local_token_share":0.2273,"local_tokens":5,"prompt_tokens":14,"requests":4,)"
        R"("saved_unknown_requests":1,"saved_usd":"0.0005","spent_usd":"0.003","unpriced_requests":1},)";
    EXPECT_TRUE(summary->starts_with(periods)) << *summary;
    // Today leaves out both of yesterday's rows, so the error, the unknown saving and the unpriced
    // request vanish, and the token share becomes 5 / (13 + 7) = 0.25.
    EXPECT_NE(
        summary->find(R"("today":{"completion_tokens":7,"errors":0,"local_requests":1,"local_share":0.5000,)"
                      R"("local_token_share":0.2500,"local_tokens":5,"prompt_tokens":13,"requests":2,)"
                      R"("saved_unknown_requests":0,"saved_usd":"0.0005","spent_usd":"0.003",)"
                      R"("unpriced_requests":0})"),
        std::string::npos)
        << *summary;
    // Per profile, since the summary's start.
    EXPECT_NE(summary->find(R"("profiles":[{"completion_tokens":8,"errors":1,"key":"team",)"),
              std::string::npos)
        << *summary;
    EXPECT_NE(
        summary->find(R"("requests":4,"saved_unknown_requests":1,"saved_usd":"0.0005","spent_usd":"0.003",)"),
        std::string::npos)
        << *summary;

    // What budgets start from: today's and this month's spend, in all and per profile.
    ReadConnection conn(path);
    // The remainder works because days counted from 1970 in UTC all have the same length in this
    // time scale.
    const std::int64_t midnight = now - now % 86'400'000;
    auto spend = read_spend(conn, midnight, 1'796'083'200'000);
    ASSERT_TRUE(spend) << spend.error();
    EXPECT_EQ(spend->all.day, 3'000'000'000u);
    EXPECT_EQ(spend->all.month, 3'000'000'000u);  // yesterday was November
    // Moving the month's start back a day brings in yesterday's rows, but one cost 0 and the other
    // is unpriced, so the sum stays at 3'000'000'000.
    auto since_yesterday = read_spend(conn, midnight, midnight - 86'400'000);
    ASSERT_TRUE(since_yesterday);
    EXPECT_EQ(since_yesterday->profiles.at("team").month, 3'000'000'000u);
    EXPECT_EQ(since_yesterday->profiles.size(), 1u);
    fs::remove_all(dir);
}

// Spent and saved by every grouping, against sums made here from the rows themselves, to the
// pico-dollar (and so to the micro-dollar of the exact JSON strings).
TEST(UsageReport, SpentAndSavedByEveryGroupingMatchTheRows) {
    const fs::path dir = fs::temp_directory_path() / ("tollmark-spent-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string path = (dir / "usage.db").string();
    constexpr std::int64_t kDay = 86'400'000;
    const std::int64_t start = 1'796'083'200'000;  // 2026-12-01 UTC
    std::vector<Row> rows;
    // A fixed seed makes the same 400 rows on every run. Each draw advances this state, so adding,
    // removing or reordering a draw below changes all the data after it.
    std::uint64_t seed = 7;
    // The multiplication wraps modulo 2^64, which is well defined for unsigned integers. Callers
    // shift the result right because the low bits of such a generator repeat after short periods.
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
    const char* routes[] = {"local", "fast-local", "remote", "fallback"};
    for (int i = 0; i < 400; ++i) {
        Row r;
        r.time_ms = start + static_cast<std::int64_t>(next() >> 33) % (3 * kDay);
        r.route = routes[(next() >> 40) % 4];
        r.requested_model = (next() >> 40) % 3 ? "gpt-x" : "claude-y";
        // The suffix test matches both "local" and "fast-local".
        r.answering_model = r.route.ends_with("local") ? "qwen" : r.requested_model;
        r.upstream = r.route.ends_with("local") ? "local" : ((next() >> 40) % 2 ? "default" : "alpha");
        if ((next() >> 40) % 3 == 0) r.profile = "team";
        r.status = 200;
        if (r.upstream == "local") {
            r.cost_pico = 0;
        } else if ((next() >> 40) % 5) {
            r.cost_pico = (next() >> 20) % 40'000'000'000;
        }
        r.saved_pico = 0;
        if (r.route == "fast-local") {
            // About one fast-local row in four has an unknown saving; on the other routes the
            // saving is a known 0.
            r.saved_pico = (next() >> 40) % 4 ? std::optional((next() >> 20) % 9'000'000'000) : std::nullopt;
        }
        rows.push_back(r);
    }
    {
        Ledger ledger({.path = path, .retention_days = 0});
        for (const Row& r : rows) ASSERT_TRUE(ledger.record(r));
    }
    auto key_of = [](const Row& r, std::string_view by) -> std::string {
        if (by == "day") {
            // Whole days since 1970 turn into a UTC calendar date, padded like the report's own
            // day keys.
            const std::chrono::year_month_day d{std::chrono::sys_days{std::chrono::days{r.time_ms / kDay}}};
            return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                               static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
        }
        if (by == "model") return r.requested_model;
        if (by == "route") return r.route;
        if (by == "upstream") return r.upstream;
        // This is the fallback for any grouping not named above, so a new entry in kGroupings
        // needs its own branch unless it too is keyed by profile.
        return r.profile.value_or("(none)");
    };
    for (std::string_view by : kGroupings) {
        SCOPED_TRACE(by);
        struct Sums {
            std::uint64_t cost = 0, saved = 0, unpriced = 0, saved_unknown = 0;
        };
        std::map<std::string, Sums> want;
        Sums all;
        for (const Row& r : rows) {
            // Each row is added to its group and to the overall sums in one pass; indexing the map
            // creates a zeroed entry at a group's first row.
            for (Sums* s : {&want[key_of(r, by)], &all}) {
                s->cost += r.cost_pico.value_or(0);
                s->saved += r.saved_pico.value_or(0);
                s->unpriced += r.cost_pico ? 0 : 1;
                s->saved_unknown += r.route == "fast-local" && !r.saved_pico ? 1 : 0;
            }
        }
        auto got = read_report(path, 0, by);
        ASSERT_TRUE(got) << got.error();
        // Equal counts, together with the lookup by key below, catch a missing group as well as an
        // unexpected one.
        ASSERT_EQ(got->lines.size(), want.size());
        for (const ReportLine& l : got->lines) {
            const Sums& w = want.at(l.key);
            EXPECT_EQ(l.cost_pico, w.cost) << l.key;
            EXPECT_EQ(l.saved_pico, w.saved) << l.key;
            EXPECT_EQ(l.unpriced, w.unpriced) << l.key;
            EXPECT_EQ(l.saved_unknown, w.saved_unknown) << l.key;
        }
        EXPECT_EQ(got->total.cost_pico, all.cost);
        EXPECT_EQ(got->total.saved_pico, all.saved);
        // The JSON's strings are the exact decimal amounts.
        auto exact = [](std::uint64_t pico) {
            // Twelve decimals hold a pico-dollar exactly. Trailing zeros are then dropped down to
            // two decimals: 62'500'000 becomes 0.000062500000 and then 0.0000625, while 0 ends as
            // 0.00.
            std::string s = fmt::format("{}.{:012}", pico / 1'000'000'000'000, pico % 1'000'000'000'000);
            while (s.size() > s.find('.') + 3 && s.back() == '0') s.pop_back();
            return s;
        };
        const std::string json = format_json(*got, by);
        EXPECT_NE(json.find(R"("key":"total",)"), std::string::npos);
        EXPECT_NE(
            json.find(R"("saved_usd":")" + exact(all.saved) + R"(","spent_usd":")" + exact(all.cost) + "\""),
            std::string::npos)
            << json.substr(json.find(R"("key":"total")"));
    }
    fs::remove_all(dir);
}

// Unpriced requests are shown as such, never as $0, and unknown savings are said.
TEST(UsageReport, TableTellsUnpricedFromFree) {
    struct Case {
        std::uint64_t requests, unpriced, cost;
        const char* spent;
    };
    // The word replaces the amount only if there are requests and none has a price. The last case
    // has equal counts too, 0 and 0, but must show an amount. 1'500'000 pico-dollars are 1.5
    // micro-dollars, shown as 2.
    const Case cases[] = {
        {2, 2, 0, "unpriced"},                                   // nothing priced
        {2, 1, 0, "$0.000000"},                                  // one priced request that was free
        {1, 0, 0, "$0.000000"}, {3, 1, 1'500'000, "$0.000002"},  // rounded half up
        {0, 0, 0, "$0.000000"},                                  // an empty total
    };
    for (const Case& c : cases) {
        Report r;
        r.total.key = "total";
        r.total.requests = c.requests;
        r.total.unpriced = c.unpriced;
        r.total.cost_pico = c.cost;
        const std::string table = format_table(r, "model");
        // Cutting at the line that starts with "total" leaves out the header, whose own "unpriced"
        // column title would otherwise match.
        const std::string last = table.substr(table.find("\ntotal") + 1);
        // The two spaces on either side match a whole table cell, so the word in the notes under
        // the table does not count.
        EXPECT_NE(last.find(std::string("  ") + c.spent + "  "), std::string::npos) << c.spent << "\n"
                                                                                    << table;
    }
    // The note counts the requests whose saving is unknown, 2, not all 3 requests.
    Report r;
    r.total.key = "total";
    r.total.requests = 3;
    r.total.saved_unknown = 2;
    EXPECT_NE(format_table(r, "route")
                  .find("(2 fast-local requests named a model without a price: what they "
                        "saved is unknown)\n"),
              std::string::npos);
}

}  // namespace
