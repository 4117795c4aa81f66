// The usage report: spans of time, percentiles, and the exact table and JSON of a small ledger.
#include <gtest/gtest.h>

#include <filesystem>

#include "usage/ledger.hpp"
#include "usage/report.hpp"

namespace fs = std::filesystem;
using namespace tollmark::usage;

namespace {

TEST(UsageReport, SinceAndPercentiles) {
    const std::int64_t now = 1'800'000'000'000;
    struct Case {
        const char* text;
        std::optional<std::int64_t> since;
    };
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

    std::vector<double> v = {5, 1, 4, 2, 3};
    EXPECT_EQ(percentile(v, 0.5), 3.0);
    EXPECT_EQ(percentile(v, 0.95), 5.0);
    std::vector<double> none;
    EXPECT_EQ(percentile(none, 0.5), std::nullopt);
}

TEST(UsageReport, TableAndJsonOfASmallLedger) {
    const fs::path dir = fs::temp_directory_path() / ("tollmark-report-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string path = (dir / "usage.db").string();
    {
        Ledger ledger({.path = path});
        auto add = [&](std::string route, std::string model, unsigned status, std::uint64_t p,
                       std::uint64_t c, double ttfb, double total) {
            Row r;
            r.time_ms = 1'796'083'200'000 + 3'600'000;  // 2026-12-01 01:00 UTC
            r.route = route;
            r.requested_model = r.answering_model = model;
            r.upstream = "default";
            r.status = status;
            r.prompt_tokens = p;
            r.completion_tokens = c;
            r.ttfb_ms = ttfb;
            r.total_ms = total;
            ledger.record(r);
        };
        add("local", "qwen", 200, 30, 10, 12, 40);
        add("remote", "gpt-x", 200, 100, 50, 80, 900);
        add("remote", "gpt-x", 502, 0, 0, 300, 300);
    }
    auto r = read_report(path, 0, "model");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(
        format_table(*r, "model"),
        "model  requests  prompt  completion   local  errors  ttfb p50  ttfb p95  total p50  total p95\n"
        "gpt-x         2     100          50    0.0%       1        80       300        300        900\n"
        "qwen          1      30          10  100.0%       0        12        12         40         40\n"
        "total         3     130          60   33.3%       1        80       300        300        900\n"
        "(times in milliseconds; local: share of requests answered by the local server)\n");
    auto by_day = read_report(path, 0, "day");
    ASSERT_TRUE(by_day);
    EXPECT_EQ(
        format_json(*by_day, "day"),
        R"({"by":"day","lines":[{"completion_tokens":60,"errors":1,"key":"2026-12-01","local_requests":1,)"
        R"("local_share":0.3333,"prompt_tokens":130,"requests":3,"total_ms":{"p50":300.0,"p95":900.0},)"
        R"("ttfb_ms":{"p50":80.0,"p95":300.0}}],"total":{"completion_tokens":60,"errors":1,"key":"total",)"
        R"("local_requests":1,"local_share":0.3333,"prompt_tokens":130,"requests":3,)"
        R"("total_ms":{"p50":300.0,"p95":900.0},"ttfb_ms":{"p50":80.0,"p95":300.0}}})"
        "\n");
    // Nothing since a later time: no lines, a zero total.
    auto later = read_report(path, 1'900'000'000'000, "model");
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->lines.empty());
    EXPECT_EQ(later->total.requests, 0u);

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
    const std::int64_t now = 1'796'083'200'000 + 10 * kHour + 1234;  // 2026-12-01 10:00:01.234 UTC
    {
        Ledger ledger({.path = path, .retention_days = 0});
        auto add = [&](std::int64_t at, std::string route, std::string model, unsigned status,
                       std::optional<std::uint64_t> p, std::optional<std::uint64_t> c) {
            Row r;
            r.time_ms = at;
            r.route = route;
            r.requested_model = r.answering_model = model;
            r.upstream = route == "local" ? "local" : "default";
            r.status = status;
            r.prompt_tokens = p;
            r.completion_tokens = c;
            r.ttfb_ms = 5;
            r.total_ms = 50;
            ledger.record(r);
        };
        add(now - 1 * kHour, "remote", "gpt-x", 200, 10, 5);
        add(now - 1 * kHour, "local", "qwen", 200, 3, 2);
        add(now - 26 * kHour, "remote", "gpt-x", 502, std::nullopt, std::nullopt);  // yesterday
    }
    auto series = series_json(path, now, now - 2 * kHour - 1234, "hour", "route", "requests");
    ASSERT_TRUE(series) << series.error();
    // Buckets of 08:00, 09:00 and 10:00 UTC.
    EXPECT_EQ(*series, R"({"bucket":"hour","by":"route","metric":"requests","series":[)"
                       R"({"key":"local","values":[0,1,0]},{"key":"remote","values":[0,1,0]}],)"
                       R"("x":[1796112000,1796115600,1796119200]})");
    auto tokens = series_json(path, now, now - 2 * 86'400'000, "day", "model", "tokens");
    ASSERT_TRUE(tokens);
    EXPECT_EQ(*tokens, R"({"bucket":"day","by":"model","metric":"tokens","series":[)"
                       R"({"key":"gpt-x","values":[0,0,15]},{"key":"qwen","values":[0,0,5]}],)"
                       R"("x":[1795910400,1795996800,1796083200]})");

    auto recent = recent_json(path, 1);
    ASSERT_TRUE(recent);
    EXPECT_EQ(
        *recent,
        R"({"rows":[{"answering_model":"gpt-x","completion_tokens":null,"endpoint":"chat","error":null,)"
        R"("model":"gpt-x","prompt_tokens":null,"route":"remote","status":502,"streamed":false,)"
        R"("time_ms":1796025601234,"total_ms":50.0,"ttfb_ms":5.0,"upstream":"default"}]})");

    auto summary = summary_json(path, now, now - 7 * 86'400'000);
    ASSERT_TRUE(summary);
    const std::string periods =
        R"({"periods":{"30d":{"completion_tokens":7,"errors":1,"local_requests":1,"local_share":0.3333,)"
        R"("local_token_share":0.2500,"local_tokens":5,"prompt_tokens":13,"requests":3},"7d":{"completion_tokens":7,)"
        R"("errors":1,"local_requests":1,"local_share":0.3333,"local_token_share":0.2500,"local_tokens":5,)"
        R"("prompt_tokens":13,"requests":3},)";
    EXPECT_TRUE(summary->starts_with(periods)) << *summary;
    EXPECT_NE(summary->find(
                  R"("today":{"completion_tokens":7,"errors":0,"local_requests":1,"local_share":0.5000,)"),
              std::string::npos)
        << *summary;
    fs::remove_all(dir);
}

}  // namespace
