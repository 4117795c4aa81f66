// Reading the usage ledger back: totals grouped one way or another over a span of time, for
// the `usage` command and the dashboard. Opens the file read-only, so it works while the proxy
// writes to it. The `usage` command reads the rows; the dashboard's documents read the hourly
// roll-ups (and the rows of at most the one hour a span starts inside), so that what they cost
// does not grow with the ledger.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tollmark::usage {

// A read-only connection to the ledger's file, opened at first use and kept for the reads
// after it. Not for two threads at once.
class ReadConnection {
public:
    explicit ReadConnection(std::string path);
    ~ReadConnection();
    ReadConnection(const ReadConnection&) = delete;
    ReadConnection& operator=(const ReadConnection&) = delete;

    // The open connection, or null with the reason in `error()`.
    sqlite3* db();
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    // No failure so far.
    bool ok() const { return error_.empty(); }
    // Records a failure of the last statement.
    void fail();

private:
    std::string path_;
    std::string error_;
    sqlite3* db_ = nullptr;
};

// Breakdowns the dashboard reads list this many keys at most, those with the most requests
// (or of the series' metric), and add up the rest under kOtherKey.
inline constexpr std::size_t kMaxBreakdownKeys = 100;
inline constexpr std::string_view kOtherKey = "other";

// "24h", "7d" (hours or days before `now_ms`) or a UTC date "2026-12-01" (from its midnight);
// std::nullopt for anything else.
std::optional<std::int64_t> parse_since(std::string_view text, std::int64_t now_ms);

// What a report may be grouped by.
inline constexpr std::string_view kGroupings[] = {"day", "model", "route", "upstream", "profile"};
bool is_grouping(std::string_view by);

struct Percentiles {
    std::optional<double> p50;
    std::optional<double> p95;
};

struct ReportLine {
    std::string key;
    std::uint64_t requests = 0;
    std::uint64_t local_requests = 0;  // answered by the local server (local and fast-local routes)
    std::uint64_t errors = 0;          // status outside 200-299, or an error kind
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t local_tokens = 0;  // prompt and completion tokens of the local answers
    // Pico-dollars. `cost_pico` adds up the priced requests only; `unpriced` counts the others,
    // whose cost is unknown (never taken as 0). `saved_unknown` counts the fast-local requests
    // whose named model has no price, so that what they saved is unknown.
    std::uint64_t cost_pico = 0;
    std::uint64_t saved_pico = 0;
    std::uint64_t unpriced = 0;
    std::uint64_t saved_unknown = 0;
    Percentiles ttfb_ms;
    Percentiles total_ms;
    double local_share() const {
        return requests ? static_cast<double>(local_requests) / static_cast<double>(requests) : 0.0;
    }
};

struct Report {
    std::vector<ReportLine> lines;  // in key order
    ReportLine total;               // key "total"
};

// Rows from `since_ms` on, grouped by `by` (one of kGroupings). The error is one line of text:
// no ledger at `path`, or a file that cannot be read.
std::expected<Report, std::string> read_report(const std::string& path, std::int64_t since_ms,
                                               std::string_view by);

// An aligned table, one line per group and a total, ending in a line feed. Keys are shown with
// control, direction and invisible characters escaped, as log lines show them. Dollars are
// rounded to six places; a group with only unpriced requests shows "unpriced", never $0.
std::string format_table(const Report& report, std::string_view by);
// {"by":...,"lines":[...],"total":{...}}. Amounts of money are exact decimal strings of US
// dollars ("spent_usd":"0.0123"), next to the counts of requests they leave out
// ("unpriced_requests", "saved_unknown_requests").
std::string format_json(const Report& report, std::string_view by);

// The documents the dashboard reads (compact JSON, members in byte order), over a connection
// or opening the file for the one call; the error is one line of text, as for read_report.
//
// Totals since UTC midnight, over 7 and over 30 days; per route the time percentiles, per
// upstream the requests and errors, and per profile what was spent, each since `since_ms`.
// Times are given as the middle of the roll-ups' histogram bucket the percentile falls in
// (within about 4.5 % of it). Amounts are exact strings of dollars, as in format_json.
struct Summary {
    ReportLine today;  // since UTC midnight
    ReportLine week;   // the last 7 days
    ReportLine month;  // the last 30 days
    std::vector<ReportLine> routes;
    std::vector<ReportLine> upstreams;
    std::vector<ReportLine> profiles;
};
std::expected<Summary, std::string> read_summary(ReadConnection& db, std::int64_t now_ms,
                                                 std::int64_t since_ms);
std::expected<std::string, std::string> summary_json(ReadConnection& db, std::int64_t now_ms,
                                                     std::int64_t since_ms);
std::expected<std::string, std::string> summary_json(const std::string& path, std::int64_t now_ms,
                                                     std::int64_t since_ms);
// Requests, tokens, cost or savings (pico-dollars) per hour or day since `since_ms`, one
// series per model, route, upstream or profile; every bucket up to `now_ms` is present (zero
// when empty), none when `since_ms` is later. x: bucket starts in Unix seconds. In the JSON,
// cost and savings are exact strings of dollars.
inline constexpr std::string_view kSeriesBy[] = {"model", "route", "upstream", "profile"};
inline constexpr std::string_view kSeriesMetrics[] = {"requests", "tokens", "cost", "saved"};
struct Series {
    std::vector<std::int64_t> x;
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> values;  // by key
};
std::expected<Series, std::string> read_series(ReadConnection& db, std::int64_t now_ms, std::int64_t since_ms,
                                               std::string_view bucket, std::string_view by,
                                               std::string_view metric);
std::expected<std::string, std::string> series_json(ReadConnection& db, std::int64_t now_ms,
                                                    std::int64_t since_ms, std::string_view bucket,
                                                    std::string_view by, std::string_view metric);
std::expected<std::string, std::string> series_json(const std::string& path, std::int64_t now_ms,
                                                    std::int64_t since_ms, std::string_view bucket,
                                                    std::string_view by, std::string_view metric);
// What was spent (pico-dollars, priced requests only) since `day_start_ms` and since
// `month_start_ms`, both whole hours, in all and per profile: what budgets start from.
struct SpendSoFar {
    struct Pair {
        std::uint64_t day = 0;
        std::uint64_t month = 0;
    };
    Pair all;
    std::map<std::string, Pair, std::less<>> profiles;  // requests without a profile are in `all` only
};
std::expected<SpendSoFar, std::string> read_spend(ReadConnection& db, std::int64_t day_start_ms,
                                                  std::int64_t month_start_ms);

// The newest `limit` rows, newest first.
std::expected<std::string, std::string> recent_json(ReadConnection& db, unsigned limit);
std::expected<std::string, std::string> recent_json(const std::string& path, unsigned limit);

// Nearest-rank percentile of `values` (sorted in place); std::nullopt when empty.
std::optional<double> percentile(std::vector<double>& values, double q);

}  // namespace tollmark::usage
