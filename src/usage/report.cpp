/*
 * Reads the usage ledger's SQLite file and turns it into totals for the command line table, the
 * JSON outputs and the spend figures. read_report and recent_json scan the request rows
 * themselves, while the summary, the series and the spend read the hourly roll-ups, with gather
 * adding rows for a partial first hour. Both ways fill Totals, and to_line turns those into
 * ReportLines for the formatters. The connection opens on first use and keeps its first error; a
 * Query's step returns false both at the end and on failure, so each reading loop is followed by
 * an error check. JSON members are written by hand in byte order.
 */
#include "usage/report.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "log/format.hpp"
#include "usage/ledger.hpp"
#include "usage/rollup.hpp"
#include "util/text_table.hpp"
#include "util/usd.hpp"

namespace tollmark::usage {

namespace {

// The SQL of each grouping's key: fixed texts, never built from input.
const char* key_expression(std::string_view by) {
    // Days are UTC days, named by their date: time_ms 86400000 divides to 86400 seconds and gives
    // 1970-01-02. Dates in this form sort as text in time order.
    if (by == "day") return "strftime('%Y-%m-%d', time_ms / 1000, 'unixepoch')";
    if (by == "model") return "requested_model";
    if (by == "route") return "route";
    if (by == "upstream") return "upstream";
    // Requests without a profile share this key instead of a NULL one. The roll-ups use the same
    // text, and read_spend leaves it out of the per-profile sums.
    if (by == "profile") return "COALESCE(profile, '(none)')";
    return nullptr;
}

// The names go to key_expression, so that gather groups single rows by the same column the
// roll-ups of that dimension stand for. There is no name for the day grouping, which read_report
// alone offers.
std::string_view by_name(Dim dim) {
    switch (dim) {
        case Dim::Model: return "model";
        case Dim::Route: return "route";
        case Dim::Upstream: return "upstream";
        case Dim::Profile: return "profile";
    }
    return {};
}

// Copies the sums and reads the percentiles off the histograms where there are some. Totals
// gathered without histograms leave both time pairs at their defaults, which Group::finish then
// overwrites with exact values.
ReportLine to_line(std::string key, const Totals& t) {
    ReportLine l;
    l.key = std::move(key);
    l.requests = t.requests;
    l.local_requests = t.local_requests;
    l.errors = t.errors;
    l.prompt_tokens = t.prompt_tokens;
    l.completion_tokens = t.completion_tokens;
    l.local_tokens = t.local_tokens;
    l.cost_pico = t.cost_pico;
    l.saved_pico = t.saved_pico;
    l.unpriced = t.unpriced;
    l.saved_unknown = t.saved_unknown;
    if (t.ttfb) l.ttfb_ms = {t.ttfb->percentile(0.50), t.ttfb->percentile(0.95)};
    if (t.total) l.total_ms = {t.total->percentile(0.50), t.total->percentile(0.95)};
    return l;
}

// The rows' own report: counts as the roll-ups count them, times as exact percentiles.
struct Group {
    Totals totals;
    std::vector<double> ttfb;
    std::vector<double> total;

    void add(const Row& r) {
        // False leaves out the histograms: the exact times are kept in the two vectors next to the
        // totals.
        totals.add_row(r, false);
        // A request without a first byte adds no value here but still adds its total time, so the
        // two vectors can differ in length and each percentile is taken over its own count.
        if (r.ttfb_ms) ttfb.push_back(*r.ttfb_ms);
        total.push_back(r.total_ms);
    }
    // Call it once the last row is in: percentile sorts the vectors in place, and the exact
    // figures replace the time pairs to_line left empty.
    ReportLine finish(std::string key) {
        ReportLine line = to_line(std::move(key), totals);
        line.ttfb_ms = {percentile(ttfb, 0.50), percentile(ttfb, 0.95)};
        line.total_ms = {percentile(total, 0.50), percentile(total, 0.95)};
        return line;
    }
};

// NULL stays nullopt, so that unknown is not mistaken for zero. A negative number becomes 0,
// because a plain cast would turn -1 into 18446744073709551615 and swamp every sum it enters.
std::optional<std::uint64_t> column_count(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    const auto v = sqlite3_column_int64(st, i);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Whole milliseconds are enough for the table; a dash marks a group in which no request had this
// time.
std::string ms_text(const std::optional<double>& v) {
    if (!v) return "-";
    return fmt::format("{:.0f}", *v);
}

void ms_json(std::string& out, const std::optional<double>& v) {
    if (!v) {
        out.append("null");
    } else {
        out.append(fmt::format("{:.1f}", *v));
    }
}

// The amount is a JSON string, not a number, so that a parser that reads numbers as doubles cannot
// round it.
void usd_json(std::string& out, std::uint64_t pico) { json::append_string(out, usd::exact(pico)); }

// The members that come after "requests" in byte order: the saving, the spend, and how many
// requests each leaves out.
void money_json(json::ObjectWriter& w, const ReportLine& l) {
    w.key("saved_unknown_requests");
    json::append_uint(w.out, l.saved_unknown);
    w.key("saved_usd");
    usd_json(w.out, l.saved_pico);
    w.key("spent_usd");
    usd_json(w.out, l.cost_pico);
}

// The writer places the keys, and the values are appended straight to the same string, so each key
// call must be followed by exactly one value before the next one.
void line_json(std::string& out, const ReportLine& l) {
    json::ObjectWriter w(out);
    w.key("completion_tokens");
    json::append_uint(out, l.completion_tokens);
    w.key("errors");
    json::append_uint(out, l.errors);
    w.key("key");
    json::append_string(out, l.key);
    w.key("local_requests");
    json::append_uint(out, l.local_requests);
    w.key("local_share");
    out.append(fmt::format("{:.4f}", l.local_share()));
    w.key("prompt_tokens");
    json::append_uint(out, l.prompt_tokens);
    w.key("requests");
    json::append_uint(out, l.requests);
    money_json(w, l);
    // The inner writer works on the same string as the outer one and has to end before the outer
    // one gets its next key. A missing percentile is written as null.
    for (auto [name, p] : {std::pair{"total_ms", &l.total_ms}, std::pair{"ttfb_ms", &l.ttfb_ms}}) {
        w.key(name);
        json::ObjectWriter pw(out);
        pw.key("p50");
        ms_json(out, p->p50);
        pw.key("p95");
        ms_json(out, p->p95);
        pw.end();
    }
    w.key("unpriced_requests");
    json::append_uint(out, l.unpriced);
    w.end();
}

// One statement over a read-only connection.
// One read transaction: the statements inside it see the file as it was at the first.
class Snapshot {
public:
    // Asking for db() opens the file if nothing has yet. When that fails the snapshot does
    // nothing, and the first prepare in its scope reports the error.
    explicit Snapshot(ReadConnection& conn) : db_(conn.db()) {
        // A plain BEGIN is deferred in SQLite: it takes no lock, and the state is fixed by the
        // first statement that reads.
        if (db_) sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    }
    // A connection that is kept must not stay in the transaction, or later reads would go on
    // seeing the old state. Declare the snapshot before the queries of its scope, so that they are
    // finalized before this runs.
    ~Snapshot() {
        if (db_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

private:
    sqlite3* db_;
};

// Owns one prepared statement. Prepare once per object, since the destructor finalizes just the
// statement held last. Errors go to the connection and stay there, so error() can also tell of a
// failure in an earlier query on it.
class Query {
public:
    explicit Query(ReadConnection& conn) : conn_(conn) {}
    // Finalizing a null statement does nothing, so an object whose prepare failed, or was not
    // called, needs no special case.
    ~Query() { sqlite3_finalize(st_); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    const std::string& error() const { return conn_.error(); }
    bool prepare(const std::string& sql) {
        sqlite3* db = conn_.db();
        // db() has already recorded why there is no connection.
        if (!db) return false;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) == SQLITE_OK) return true;
        // Has to come right after the failed call: SQLite's message describes the most recent call
        // on the connection.
        conn_.fail();
        return false;
    }
    sqlite3_stmt* st() { return st_; }
    // SQLITE_ROW, or false at the end (error() says whether that was a failure).
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) conn_.fail();
        return false;
    }

private:
    ReadConnection& conn_;
    sqlite3_stmt* st_ = nullptr;
};

// Copies the text, because SQLite's pointer is good only until the next step or the finalize. NULL
// reads as an empty string.
std::string text_column(sqlite3_stmt* st, int i) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return t ? t : "";
}

}  // namespace

// Takes the path and touches no file; the first db() call does the opening.
ReadConnection::ReadConnection(std::string path) : path_(std::move(path)) {}

ReadConnection::~ReadConnection() { sqlite3_close_v2(db_); }

// Opens the file on the first call and hands out the same handle afterwards. A failed open leaves
// error_ set with no handle, so later calls return null at once and do not try again; a new object
// is needed for that. A statement that failed later leaves the handle in use.
sqlite3* ReadConnection::db() {
    if (db_ || !error_.empty()) return db_;
    std::error_code ec;
    // Checked first for a clear message in the common case that nothing was recorded yet. The
    // error_code overload reports a failing lookup as false instead of throwing.
    if (!std::filesystem::is_regular_file(path_, ec)) {
        error_ = fmt::format("no usage ledger at {}", path_);
        return nullptr;
    }
    // Read-only also means that a missing file is not created here.
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error_ = fmt::format("cannot open the usage ledger {}: {}", path_,
                             db_ ? sqlite3_errmsg(db_) : "out of memory");
        // SQLite usually hands back a handle even when the open failed, as the holder of the
        // message. It still has to be closed, after the message was copied and before the pointer
        // is cleared.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return nullptr;
    }
    // Waits up to two seconds for another connection's lock before a statement gives up as busy.
    sqlite3_busy_timeout(db_, 2000);
    // A connection that is kept (the dashboard's) reads the roll-ups again every few seconds:
    // room for them in its page cache spares a system call per page and read.
    sqlite3_exec(db_, "PRAGMA cache_size=-8192", nullptr, nullptr, nullptr);
    return db_;
}

// The first error wins: a later one does not replace the message, so the caller sees what went
// wrong first.
void ReadConnection::fail() {
    if (error_.empty())
        error_ = fmt::format("cannot read the usage ledger {}: {}", path_,
                             db_ ? sqlite3_errmsg(db_) : "out of memory");
}

// Takes a span back from now, such as 36h or 7d, or a UTC date, such as 2024-05-01, and returns
// the start as milliseconds since the epoch. Anything else gives nullopt.
std::optional<std::int64_t> parse_since(std::string_view text, std::int64_t now_ms) {
    // Two characters at least, so that a lone h or d has no empty number to parse; it falls
    // through to the date check and is refused there.
    if (text.size() >= 2 && (text.back() == 'h' || text.back() == 'd')) {
        std::uint64_t n = 0;
        const auto digits = text.substr(0, text.size() - 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // from_chars stops at the first character that is no digit, so the end has to be compared
        // as well: 1x2d would otherwise pass as 1. The limit keeps the product small: 1000000 days
        // are 24000000 hours or 86400000000000 milliseconds, far inside 64 bits.
        if (ec != std::errc{} || end != digits.data() + digits.size() || n > 1'000'000) return std::nullopt;
        const std::int64_t hours = static_cast<std::int64_t>(text.back() == 'd' ? n * 24 : n);
        // For 7d this is 7 * 24 = 168 hours, so 604800000 milliseconds before now.
        return now_ms - hours * 3'600'000;
    }
    // YYYY-MM-DD
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int y = 0;
    unsigned m = 0, d = 0;
    // True only when the whole field was used up, so a month written as 1x is refused although
    // from_chars reads a 1 from it.
    auto num = [&](std::size_t at, std::size_t len, auto& out) {
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + len, out);
        return ec == std::errc{} && end == text.data() + at + len;
    };
    if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    // The pieces can be numbers and still no date: month 13 and 2023-02-29 end here.
    if (!date.ok()) return std::nullopt;
    // Midnight UTC at the start of that day: 1970-01-02 gives 86400000.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::sys_days{date}.time_since_epoch())
        .count();
}

// A name listed in kGroupings also needs an expression in key_expression, or read_report refuses
// it as unknown.
bool is_grouping(std::string_view by) { return std::ranges::find(kGroupings, by) != std::end(kGroupings); }

std::optional<double> percentile(std::vector<double>& values, double q) {
    if (values.empty()) return std::nullopt;
    std::ranges::sort(values);
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    // Ranks count from 1. The clamp keeps a q of 0 from giving rank 0, whose index would wrap
    // around, and rounding from going past the last value.
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Scans the request rows rather than the roll-ups, which is what allows grouping by day and exact
// percentiles. The price is memory that grows with the rows in the span, since each row's times
// are kept twice, in its group and in the total.
std::expected<Report, std::string> read_report(const std::string& path, std::int64_t since_ms,
                                               std::string_view by) {
    const char* key = key_expression(by);
    if (!key) return std::unexpected(fmt::format("unknown grouping `{}`", by));
    ReadConnection conn(path);
    Query db(conn);
    // The key's text is the one thing formatted into the statement; the start time is bound. A
    // single statement sees one state of the file, so no Snapshot is needed.
    if (!db.prepare(fmt::format("SELECT {}, route, status, error, prompt_tokens, completion_tokens, ttfb_ms,"
                                " total_ms, cost_pico, saved_pico FROM requests WHERE time_ms >= ?1",
                                key))) {
        return std::unexpected(db.error());
    }
    sqlite3_stmt* st = db.st();
    sqlite3_bind_int64(st, 1, since_ms);
    std::map<std::string, Group> groups;
    // Fed row by row next to the groups, because a percentile over everything cannot be worked out
    // from the groups' percentiles.
    Group all;
    // One row is used again for each step, so every field the totals need has to be set anew on
    // each pass; the columns not selected keep their defaults.
    Row r;
    while (db.step()) {
        r.route = text_column(st, 1);
        r.status = static_cast<unsigned>(sqlite3_column_int(st, 2));
        // What is carried over is whether there was an error, not its text.
        r.error = sqlite3_column_type(st, 3) != SQLITE_NULL ? std::optional<std::string>("") : std::nullopt;
        r.prompt_tokens = column_count(st, 4);
        r.completion_tokens = column_count(st, 5);
        // Without the reset a NULL here would leave the previous row's time in place and count it
        // twice.
        r.ttfb_ms.reset();
        if (sqlite3_column_type(st, 6) != SQLITE_NULL) r.ttfb_ms = sqlite3_column_double(st, 6);
        r.total_ms = sqlite3_column_double(st, 7);
        r.cost_pico = column_count(st, 8);
        r.saved_pico = column_count(st, 9);
        groups[text_column(st, 0)].add(r);
        all.add(r);
    }
    // A failed step ends the loop just as the last row does; without this check a partial report
    // would pass as a complete one.
    if (!db.error().empty()) return std::unexpected(db.error());

    Report report;
    // The map yields its keys in byte order, so a report by day runs from the oldest day to the
    // newest.
    for (auto& [k, g] : groups) report.lines.push_back(g.finish(k));
    report.total = all.finish("total");
    return report;
}

namespace {

std::string dollar_cell(std::uint64_t pico) {
    std::string cell = usd::fixed(pico, 6);
    cell.insert(cell.begin(), '$');
    return cell;
}

}  // namespace

// The cells of each line follow the order of the head, 13 in both; a new column has to be added to
// both at the same place.
std::string format_table(const Report& report, std::string_view by) {
    const std::vector<std::string> head = {std::string(by), "requests",  "prompt",   "completion", "local",
                                           "errors",        "spent",     "saved",    "unpriced",   "ttfb p50",
                                           "ttfb p95",      "total p50", "total p95"};
    std::vector<std::vector<std::string>> rows;
    auto cells = [](const ReportLine& l) {
        // Keys come from requests: what they hold must not act on the terminal.
        std::string key;
        log::append_escaped(key, l.key);
        // Nothing priced is not the same as free.
        const bool none_priced = l.requests > 0 && l.unpriced == l.requests;
        // With three requests, all unpriced, the spent cell reads unpriced; with two of them
        // unpriced it shows the cost of the third, and the unpriced column shows 2. A line without
        // requests shows a zero amount.
        return std::vector<std::string>{std::move(key),
                                        std::to_string(l.requests),
                                        std::to_string(l.prompt_tokens),
                                        std::to_string(l.completion_tokens),
                                        fmt::format("{:.1f}%", l.local_share() * 100.0),
                                        std::to_string(l.errors),
                                        none_priced ? std::string("unpriced") : dollar_cell(l.cost_pico),
                                        dollar_cell(l.saved_pico),
                                        std::to_string(l.unpriced),
                                        ms_text(l.ttfb_ms.p50),
                                        ms_text(l.ttfb_ms.p95),
                                        ms_text(l.total_ms.p50),
                                        ms_text(l.total_ms.p95)};
    };
    rows.reserve(report.lines.size() + 1);
    for (const auto& l : report.lines) rows.push_back(cells(l));
    // The total goes through the same lambda and comes last, so its cells share the column widths
    // of the others.
    rows.push_back(cells(report.total));
    // The key column reads left to right; numbers line up on the right.
    std::string out = text_table::render(head, rows, [](std::size_t c) { return c == 0; });
    out.append("(times in milliseconds; local: share of requests answered by the local server)\n");
    out.append(
        "(spent, saved: US dollars; saved: local answers at the named model's price; unpriced: requests "
        "without a price, not in spent)\n");
    if (report.total.saved_unknown > 0) {
        out.append(
            fmt::format("({} fast-local request{} named a model without a price: what {} saved is unknown)\n",
                        report.total.saved_unknown, report.total.saved_unknown == 1 ? "" : "s",
                        report.total.saved_unknown == 1 ? "it" : "they"));
    }
    return out;
}

// Holds the same lines as the table, but with exact amounts and times to a tenth of a millisecond,
// and ends in a newline.
std::string format_json(const Report& report, std::string_view by) {
    std::string out;
    json::ObjectWriter w(out);
    w.key("by");
    json::append_string(out, by);
    w.key("lines");
    out.push_back('[');
    for (std::size_t i = 0; i < report.lines.size(); ++i) {
        if (i) out.push_back(',');
        line_json(out, report.lines[i]);
    }
    out.push_back(']');
    w.key("total");
    line_json(out, report.total);
    w.end();
    out.push_back('\n');
    return out;
}

namespace {

// Like line_json without a key and without times, which the periods are gathered without, but with
// the local share of the tokens next to that of the requests.
void period_json(std::string& out, const ReportLine& l) {
    json::ObjectWriter w(out);
    w.key("completion_tokens");
    json::append_uint(out, l.completion_tokens);
    w.key("errors");
    json::append_uint(out, l.errors);
    w.key("local_requests");
    json::append_uint(out, l.local_requests);
    w.key("local_share");
    out.append(fmt::format("{:.4f}", l.local_share()));
    const std::uint64_t tokens = l.prompt_tokens + l.completion_tokens;
    w.key("local_token_share");
    // 300 local tokens of 1200 give 0.2500. A period without tokens gives 0, as dividing 0 by 0
    // would print nan, which is not valid JSON.
    out.append(fmt::format("{:.4f}",
                           tokens ? static_cast<double>(l.local_tokens) / static_cast<double>(tokens) : 0.0));
    w.key("local_tokens");
    json::append_uint(out, l.local_tokens);
    w.key("prompt_tokens");
    json::append_uint(out, l.prompt_tokens);
    w.key("requests");
    json::append_uint(out, l.requests);
    money_json(w, l);
    w.key("unpriced_requests");
    json::append_uint(out, l.unpriced);
    w.end();
}

}  // namespace

namespace {

// The first whole hour at or after `ms`.
std::int64_t hour_at_or_after(std::int64_t ms) {
    // Integer division truncates: upwards for negative times already.
    return ms <= 0 ? ms / kHourMs : (ms + kHourMs - 1) / kHourMs;
}

// Totals by key of one grouping, from `since_ms` on: the roll-ups of the whole hours, and the
// rows of the part of an hour the span starts in.
using Breakdown = std::map<std::string, Totals, std::less<>>;

// Adds to `out` without clearing it; false means the connection holds the error. Rows cover the
// span up to the first whole hour and roll-ups everything from there, so no request counts twice.
// Callers hold a Snapshot, so both queries see the same state.
bool gather(ReadConnection& conn, Dim dim, std::int64_t since_ms, Breakdown& out) {
    // For a start at 01:30 on the first day, 5400000, this is hour 2: the rows from 5400000 up to
    // 7200000 are read one by one, and the roll-ups from hour 2 on.
    const std::int64_t first_hour = hour_at_or_after(since_ms);
    const bool times = has_times(dim);
    // A start on the hour, such as midnight, has no partial hour and skips the row scan.
    if (since_ms < first_hour * kHourMs) {
        const char* key = key_expression(by_name(dim));
        Query q(conn);
        if (!q.prepare(
                fmt::format("SELECT {}, route, status, error IS NOT NULL, prompt_tokens, completion_tokens,"
                            " ttfb_ms, total_ms, cost_pico, saved_pico FROM requests"
                            " WHERE time_ms >= ?1 AND time_ms < ?2",
                            key)))
            return false;
        sqlite3_bind_int64(q.st(), 1, since_ms);
        sqlite3_bind_int64(q.st(), 2, first_hour * kHourMs);
        // Used again for each row as in read_report, so the first-byte time needs its reset below
        // for the same reason.
        Row r;
        while (q.step()) {
            sqlite3_stmt* st = q.st();
            r.route = text_column(st, 1);
            r.status = static_cast<unsigned>(sqlite3_column_int(st, 2));
            r.error = sqlite3_column_int(st, 3) != 0 ? std::optional<std::string>("") : std::nullopt;
            r.prompt_tokens = column_count(st, 4);
            r.completion_tokens = column_count(st, 5);
            r.ttfb_ms.reset();
            if (sqlite3_column_type(st, 6) != SQLITE_NULL) r.ttfb_ms = sqlite3_column_double(st, 6);
            r.total_ms = sqlite3_column_double(st, 7);
            r.cost_pico = column_count(st, 8);
            r.saved_pico = column_count(st, 9);
            // The key has to be spelled as the roll-ups spell it, so that both halves of the span
            // meet in one entry.
            out[text_column(st, 0)].add_row(r, times);
        }
        if (!conn.ok()) return false;
    }
    // Each hour's line is added up here rather than by SQL: amounts of money saturate where
    // SQLite's SUM would fail on an overflow, and histograms merge.
    Query q(conn);
    if (!q.prepare("SELECT key, requests, local_requests, errors, prompt_tokens, completion_tokens,"
                   " local_tokens, cost_pico, saved_pico, unpriced, saved_unknown, ttfb, total FROM rollups"
                   " WHERE dim = ?1 AND hour >= ?2"))
        return false;
    // The roll-ups hold the grouping as the enum's number, so changing the values of Dim would
    // make stored lines answer for another grouping.
    sqlite3_bind_int(q.st(), 1, static_cast<int>(dim));
    sqlite3_bind_int64(q.st(), 2, first_hour);
    while (q.step()) {
        sqlite3_stmt* st = q.st();
        const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const std::string_view key = k ? k : "";
        // Looks the key up as a view, which the map's transparent comparison allows, and makes a
        // string just for a key not seen before. The view points into SQLite's memory and must not
        // outlive this step.
        auto it = out.find(key);
        if (it == out.end()) it = out.emplace(std::string(key), Totals{}).first;
        Totals& t = it->second;
        t.requests += column_count(st, 1).value_or(0);
        t.local_requests += column_count(st, 2).value_or(0);
        t.errors += column_count(st, 3).value_or(0);
        t.prompt_tokens += column_count(st, 4).value_or(0);
        t.completion_tokens += column_count(st, 5).value_or(0);
        t.local_tokens += column_count(st, 6).value_or(0);
        // Money stops at the largest value instead of wrapping around to a small one.
        t.cost_pico = usd::add_pico(t.cost_pico, column_count(st, 7).value_or(0));
        t.saved_pico = usd::add_pico(t.saved_pico, column_count(st, 8).value_or(0));
        t.unpriced += column_count(st, 9).value_or(0);
        t.saved_unknown += column_count(st, 10).value_or(0);
        for (auto [col, h] : {std::pair{11, &t.ttfb}, std::pair{12, &t.total}}) {
            // A line without a stored histogram is passed over. If that holds for all lines of a
            // key, its pointer stays null and to_line shows no times.
            if (!times || sqlite3_column_type(st, col) != SQLITE_BLOB) continue;
            if (!*h) *h = std::make_unique<TimeHistogram>();
            (*h)->decode_add(sqlite3_column_blob(st, col),
                             static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
        }
    }
    return conn.ok();
}

// The kMaxBreakdownKeys keys ranked first by `rank`, the others added up under kOtherKey.
std::vector<std::string> top_keys(const std::vector<std::pair<std::string, std::uint64_t>>& all) {
    // Sorts pointers, so no key is copied before it is chosen; `all` must stay unchanged while
    // they are in use.
    std::vector<const std::pair<std::string, std::uint64_t>*> order;
    order.reserve(all.size());
    for (const auto& e : all) order.push_back(&e);
    const std::size_t n = std::min(order.size(), kMaxBreakdownKeys);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                      [](const auto* a, const auto* b) {
                          // Largest first, and equal amounts in key order, so that the same data
                          // gives the same choice each time: a with 5, b with 9 and c with 5 come
                          // out as b, a, c.
                          return a->second != b->second ? a->second > b->second : a->first < b->first;
                      });
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(order[i]->first);
    return out;
}

// Ranks by requests. A breakdown over the limit ends with at most one entry more than
// kMaxBreakdownKeys, and its sums still cover every request.
void cap(Breakdown& b) {
    if (b.size() <= kMaxBreakdownKeys) return;
    std::vector<std::pair<std::string, std::uint64_t>> all;
    all.reserve(b.size());
    for (const auto& [k, t] : b) all.emplace_back(k, t.requests);
    const auto keep = top_keys(all);
    Breakdown out;
    Totals other;
    // Moves the totals out of `b`. The emptied entries are not merged by the loop below, because
    // `out` already contains their keys.
    for (const auto& k : keep) out.emplace(k, std::move(b.find(k)->second));
    for (auto& [k, t] : b) {
        if (!out.contains(k)) other.merge(t);
    }
    // Merging instead of assigning keeps the totals of a kept key that happens to have this very
    // name.
    out[std::string(kOtherKey)].merge(other);
    b.swap(out);
}

}  // namespace

// Three fixed periods counted back from now, and three breakdowns over the span the caller chose;
// the two are independent of each other.
std::expected<Summary, std::string> read_summary(ReadConnection& db, std::int64_t now_ms,
                                                 std::int64_t since_ms) {
    constexpr std::int64_t kDay = 86'400'000;
    // Cuts now back to midnight UTC: 90000000 less its remainder 3600000 is 86400000.
    const std::int64_t midnight = now_ms - now_ms % kDay;
    // Held over all six gathers, so a batch written meanwhile cannot show up in one figure and be
    // missing from another.
    Snapshot snapshot(db);
    Summary s;
    // The month and the week are rolling spans of 30 and 7 times 24 hours, while today starts at
    // midnight. Each is gathered from scratch, as the shorter ones lie inside the longer.
    for (auto [line, since] : {std::pair{&s.month, now_ms - 30 * kDay}, std::pair{&s.week, now_ms - 7 * kDay},
                               std::pair{&s.today, midnight}}) {
        // Every grouping holds every request once; profiles have the fewest keys and no times.
        Breakdown b;
        if (!gather(db, Dim::Profile, since, b)) return std::unexpected(db.error());
        Totals all;
        for (const auto& [k, t] : b) all.merge(t);
        *line = to_line("total", all);
    }
    for (auto [lines, dim] : {std::pair{&s.routes, Dim::Route}, std::pair{&s.upstreams, Dim::Upstream},
                              std::pair{&s.profiles, Dim::Profile}}) {
        Breakdown b;
        if (!gather(db, dim, since_ms, b)) return std::unexpected(db.error());
        // Capped after gathering, so the ranking sees each key's full count over the span.
        cap(b);
        for (const auto& [k, t] : b) lines->push_back(to_line(k, t));
    }
    return s;
}

// A read that fails returns its error before any JSON is started.
std::expected<std::string, std::string> summary_json(ReadConnection& db, std::int64_t now_ms,
                                                     std::int64_t since_ms) {
    auto s = read_summary(db, now_ms, since_ms);
    if (!s) return std::unexpected(std::move(s.error()));
    std::string out;
    json::ObjectWriter w(out);
    w.key("periods");
    {
        json::ObjectWriter pw(out);
        for (auto [name, line] :
             {std::pair{"30d", &s->month}, std::pair{"7d", &s->week}, std::pair{"today", &s->today}}) {
            pw.key(name);
            period_json(out, *line);
        }
        pw.end();
    }
    for (auto [name, lines] : {std::pair{"profiles", &s->profiles}, std::pair{"routes", &s->routes},
                               std::pair{"upstreams", &s->upstreams}}) {
        w.key(name);
        out.push_back('[');
        for (std::size_t i = 0; i < lines->size(); ++i) {
            if (i) out.push_back(',');
            line_json(out, (*lines)[i]);
        }
        out.push_back(']');
    }
    w.key("since");
    out.append(std::to_string(since_ms));
    w.end();
    return out;
}

std::expected<std::string, std::string> summary_json(const std::string& path, std::int64_t now_ms,
                                                     std::int64_t since_ms) {
    // This connection lasts for the one call; a caller that polls uses the other overload and
    // keeps its own open.
    ReadConnection db(path);
    return summary_json(db, now_ms, since_ms);
}

// Reads roll-ups alone, so the series covers whole buckets: the first can begin before `since_ms`,
// and the last holds what the current hour or day has so far.
std::expected<Series, std::string> read_series(ReadConnection& db, std::int64_t now_ms, std::int64_t since_ms,
                                               std::string_view bucket, std::string_view by,
                                               std::string_view metric) {
    // Any other bucket name gets the day's size for the moment and is refused by the check below,
    // before the size is used.
    const std::int64_t size = bucket == "hour" ? kHourMs : 24 * kHourMs;
    const auto dim = dim_of(by);
    const char* value = metric == "requests" ? "requests"
                        : metric == "tokens" ? "prompt_tokens + completion_tokens"
                        : metric == "cost"   ? "cost_pico"
                        : metric == "saved"  ? "saved_pico"
                                             : nullptr;
    if (!dim || (bucket != "hour" && bucket != "day") || !value)
        return std::unexpected("bad series parameters");
    // Rounds down to a bucket and starts at the epoch at the earliest. In day buckets a start of
    // 100000000 gives bucket 1, so x begins at 86400.
    const std::int64_t first = since_ms >= 0 ? since_ms / size : 0;
    const std::int64_t last = now_ms / size;
    // The limit is 9600 steps, which is 400 days of hours, and bounds the memory each series
    // takes.
    if (last - first > 24 * 400) return std::unexpected("too many buckets");
    // A span that starts after now has no buckets (rows dated in the future are left out).
    const std::size_t n = last >= first ? static_cast<std::size_t>(last - first + 1) : 0;
    const std::int64_t hours_per_bucket = size / kHourMs;
    // Buckets become hours, the unit of the roll-ups: day buckets 1 to 2 read the hours from 24 up
    // to but not including 72.
    const std::int64_t from_hour = first * hours_per_bucket;
    const std::int64_t to_hour = (last + 1) * hours_per_bucket;  // exclusive

    Series result;
    // Bucket starts in seconds, not milliseconds. A span without buckets adds none.
    for (std::int64_t b = first; b <= last; ++b) result.x.push_back(b * size / 1000);
    auto& series = result.values;
    if (n > 0) {
        // Keeps the ranking and the values below on the same state, so that a key is not ranked on
        // other numbers than those drawn.
        Snapshot snapshot(db);
        // The keys with the most over the span have series of their own; the rest share one.
        // Sums saturate (usd::add_pico) where SQLite's SUM would fail on an overflow.
        std::vector<std::pair<std::string, std::uint64_t>> totals;
        {
            Query q(db);
            if (!q.prepare(fmt::format(
                    "SELECT key, {} FROM rollups WHERE dim = ?1 AND hour >= ?2 AND hour < ?3 ORDER BY key",
                    value)))
                return std::unexpected(db.error());
            sqlite3_bind_int(q.st(), 1, static_cast<int>(*dim));
            sqlite3_bind_int64(q.st(), 2, from_hour);
            sqlite3_bind_int64(q.st(), 3, to_hour);
            while (q.step()) {
                std::string key = text_column(q.st(), 0);
                const std::uint64_t v = column_count(q.st(), 1).value_or(0);
                // ORDER BY key puts the lines of one key next to each other, so comparing with the
                // last entry is enough to add them up.
                if (totals.empty() || totals.back().first != key)
                    totals.emplace_back(std::move(key), v);
                else
                    totals.back().second = usd::add_pico(totals.back().second, v);
            }
            if (!db.ok()) return std::unexpected(db.error());
        }
        // Filled with zeros up front, so that a bucket without a roll-up reads as 0 and every
        // series is as long as x.
        for (auto& k : top_keys(totals)) series[std::move(k)].assign(n, 0);
        std::vector<std::uint64_t>* other = nullptr;
        Query q(db);
        if (!q.prepare(fmt::format(
                "SELECT hour, key, {} FROM rollups WHERE dim = ?1 AND hour >= ?2 AND hour < ?3", value)))
            return std::unexpected(db.error());
        sqlite3_bind_int(q.st(), 1, static_cast<int>(*dim));
        sqlite3_bind_int64(q.st(), 2, from_hour);
        sqlite3_bind_int64(q.st(), 3, to_hour);
        while (q.step()) {
            sqlite3_stmt* st = q.st();
            // The WHERE clause keeps the hour inside the span, so the index stays below n. With
            // day buckets and `first` at 1, hour 50 gives 50 / 24 - 1 = 1, the second bucket.
            const auto b = static_cast<std::size_t>(sqlite3_column_int64(st, 0) / hours_per_bucket - first);
            const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            auto it = series.find(std::string_view(k ? k : ""));
            // The shared series is made when the first key without a series of its own turns up,
            // so it is absent when all keys fit.
            if (it == series.end() && !other) {
                other = &series[std::string(kOtherKey)];
                // resize, unlike assign, leaves the values alone if a ranked key of the same name
                // already has its series.
                other->resize(n, 0);
            }
            auto& values = it != series.end() ? it->second : *other;
            values[b] = usd::add_pico(values[b], column_count(st, 2).value_or(0));
        }
        if (!db.ok()) return std::unexpected(db.error());
    }
    return result;
}

std::expected<std::string, std::string> series_json(ReadConnection& db, std::int64_t now_ms,
                                                    std::int64_t since_ms, std::string_view bucket,
                                                    std::string_view by, std::string_view metric) {
    auto s = read_series(db, now_ms, since_ms, bucket, by, metric);
    if (!s) return std::unexpected(std::move(s.error()));
    const auto& series = s->values;
    // Cost and saving are in pico-dollars and go out as dollar strings; requests and tokens are
    // plain numbers.
    const bool money = metric == "cost" || metric == "saved";
    std::string out;
    json::ObjectWriter w(out);
    w.key("bucket");
    json::append_string(out, bucket);
    w.key("by");
    json::append_string(out, by);
    w.key("metric");
    json::append_string(out, metric);
    w.key("series");
    out.push_back('[');
    bool first_series = true;
    for (const auto& [k, values] : series) {
        if (!first_series) out.push_back(',');
        first_series = false;
        json::ObjectWriter sw(out);
        sw.key("key");
        json::append_string(out, k);
        sw.key("values");
        out.push_back('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out.push_back(',');
            if (money)
                usd_json(out, values[i]);
            else
                json::append_uint(out, values[i]);
        }
        out.push_back(']');
        sw.end();
    }
    out.push_back(']');
    w.key("x");
    out.push_back('[');
    // x[i] is the start of the bucket that values[i] of each series belongs to.
    for (std::size_t i = 0; i < s->x.size(); ++i) {
        if (i) out.push_back(',');
        out.append(std::to_string(s->x[i]));
    }
    out.push_back(']');
    w.end();
    return out;
}

std::expected<std::string, std::string> series_json(const std::string& path, std::int64_t now_ms,
                                                    std::int64_t since_ms, std::string_view bucket,
                                                    std::string_view by, std::string_view metric) {
    ReadConnection db(path);
    return series_json(db, now_ms, since_ms, bucket, by, metric);
}

// Sums the cost since the two given starts, overall and by profile. Requests without a price add
// nothing, as their cost is NULL. No breakdown is capped here, so each profile keeps its own sum
// however many there are.
std::expected<SpendSoFar, std::string> read_spend(ReadConnection& db, std::int64_t day_start_ms,
                                                  std::int64_t month_start_ms) {
    Snapshot snapshot(db);
    SpendSoFar out;
    // The member pointer picks the field the pass fills, so one loop body serves both spans. The
    // spans may overlap, as each is gathered into a breakdown of its own.
    for (auto [since, part] : {std::pair{day_start_ms, &SpendSoFar::Pair::day},
                               std::pair{month_start_ms, &SpendSoFar::Pair::month}}) {
        Breakdown b;
        if (!gather(db, Dim::Profile, since, b)) return std::unexpected(db.error());
        for (const auto& [key, t] : b) {
            // Takes in requests without a profile too, so the overall sum can exceed that of the
            // profiles.
            out.all.*part = usd::add_pico(out.all.*part, t.cost_pico);
            // The roll-ups' key of requests without a profile.
            if (key != "(none)")
                out.profiles[key].*part = usd::add_pico(out.profiles[key].*part, t.cost_pico);
        }
    }
    return out;
}

std::expected<std::string, std::string> recent_json(const std::string& path, unsigned limit) {
    ReadConnection db(path);
    return recent_json(db, limit);
}

// Newest first by id, the order the rows were inserted in, not by the time the requests arrived.
std::expected<std::string, std::string> recent_json(ReadConnection& conn, unsigned limit) {
    Query db(conn);
    if (!db.prepare(
            "SELECT time_ms, endpoint, route, requested_model, answering_model, upstream, streamed, status,"
            " prompt_tokens, completion_tokens, ttfb_ms, total_ms, error, cost_pico, saved_pico, "
            "cached_tokens,"
            " cache_write_tokens FROM requests"
            " ORDER BY id DESC "
            "LIMIT ?1")) {
        return std::unexpected(db.error());
    }
    sqlite3_bind_int(db.st(), 1, static_cast<int>(limit));
    std::string out = R"({"rows":[)";
    bool first = true;
    // The column numbers in these helpers and below count along the SELECT list, not the output,
    // which is in byte order. A column added in the middle of the list shifts every number after
    // it.
    auto opt_uint = [&](int i) {
        if (sqlite3_column_type(db.st(), i) == SQLITE_NULL) {
            out.append("null");
        } else {
            out.append(std::to_string(sqlite3_column_int64(db.st(), i)));
        }
    };
    auto opt_ms = [&](int i) {
        if (sqlite3_column_type(db.st(), i) == SQLITE_NULL) {
            out.append("null");
        } else {
            out.append(fmt::format("{:.1f}", sqlite3_column_double(db.st(), i)));
        }
    };
    // null: unpriced (cost) or unknown (saving).
    auto opt_usd = [&](int i) {
        if (sqlite3_column_type(db.st(), i) == SQLITE_NULL) {
            out.append("null");
        } else {
            // Goes through column_count, so a negative amount reads as 0, while the token counts
            // above are printed as they are stored.
            usd_json(out, column_count(db.st(), i).value_or(0));
        }
    };
    while (db.step()) {
        sqlite3_stmt* st = db.st();
        if (!first) out.push_back(',');
        first = false;
        json::ObjectWriter w(out);
        w.key("answering_model");
        json::append_string(out, text_column(st, 4));
        w.key("cache_write_tokens");
        opt_uint(16);
        w.key("cached_tokens");
        opt_uint(15);
        w.key("completion_tokens");
        opt_uint(9);
        w.key("cost_usd");
        opt_usd(13);
        w.key("endpoint");
        json::append_string(out, text_column(st, 1));
        w.key("error");
        if (sqlite3_column_type(st, 12) == SQLITE_NULL) {
            out.append("null");
        } else {
            json::append_string(out, text_column(st, 12));
        }
        w.key("model");
        json::append_string(out, text_column(st, 3));
        w.key("prompt_tokens");
        opt_uint(8);
        w.key("route");
        json::append_string(out, text_column(st, 2));
        w.key("saved_usd");
        opt_usd(14);
        w.key("status");
        out.append(std::to_string(sqlite3_column_int(st, 7)));
        w.key("streamed");
        json::append_bool(out, sqlite3_column_int(st, 6) != 0);
        w.key("time_ms");
        out.append(std::to_string(sqlite3_column_int64(st, 0)));
        w.key("total_ms");
        opt_ms(11);
        w.key("ttfb_ms");
        opt_ms(10);
        w.key("upstream");
        json::append_string(out, text_column(st, 5));
        w.end();
    }
    // The text built so far is thrown away on a failure, so the caller gets either the complete
    // list or the error.
    if (!db.error().empty()) return std::unexpected(db.error());
    out.append("]}");
    return out;
}

}  // namespace tollmark::usage
