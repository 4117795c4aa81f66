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

namespace tollmark::usage {

namespace {

// The SQL of each grouping's key: fixed texts, never built from input.
const char* key_expression(std::string_view by) {
    if (by == "day") return "strftime('%Y-%m-%d', time_ms / 1000, 'unixepoch')";
    if (by == "model") return "requested_model";
    if (by == "route") return "route";
    if (by == "upstream") return "upstream";
    if (by == "profile") return "COALESCE(profile, '(none)')";
    return nullptr;
}

bool is_local_route(std::string_view route) { return route == "local" || route == "fast-local"; }

struct Group {
    ReportLine line;
    std::vector<double> ttfb;
    std::vector<double> total;

    void add(std::string_view route, unsigned status, bool error, std::optional<std::uint64_t> prompt,
             std::optional<std::uint64_t> completion, std::optional<double> ttfb_ms, double total_ms) {
        ++line.requests;
        const std::uint64_t tokens = prompt.value_or(0) + completion.value_or(0);
        if (is_local_route(route)) {
            ++line.local_requests;
            line.local_tokens += tokens;
        }
        if (error || status < 200 || status > 299) ++line.errors;
        line.prompt_tokens += prompt.value_or(0);
        line.completion_tokens += completion.value_or(0);
        if (ttfb_ms) ttfb.push_back(*ttfb_ms);
        total.push_back(total_ms);
    }
    ReportLine finish() {
        line.ttfb_ms = {percentile(ttfb, 0.50), percentile(ttfb, 0.95)};
        line.total_ms = {percentile(total, 0.50), percentile(total, 0.95)};
        return std::move(line);
    }
};

std::optional<std::uint64_t> column_count(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    const auto v = sqlite3_column_int64(st, i);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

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
    for (auto [name, p] : {std::pair{"total_ms", &l.total_ms}, std::pair{"ttfb_ms", &l.ttfb_ms}}) {
        w.key(name);
        json::ObjectWriter pw(out);
        pw.key("p50");
        ms_json(out, p->p50);
        pw.key("p95");
        ms_json(out, p->p95);
        pw.end();
    }
    w.end();
}

// A read-only connection for one call.
class ReadOnly {
public:
    explicit ReadOnly(const std::string& path) : path_(path) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            error_ = fmt::format("no usage ledger at {}", path);
            return;
        }
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            error_ = fmt::format("cannot open the usage ledger {}: {}", path,
                                 db_ ? sqlite3_errmsg(db_) : "out of memory");
            return;
        }
        sqlite3_busy_timeout(db_, 2000);
    }
    ~ReadOnly() {
        sqlite3_finalize(st_);
        sqlite3_close_v2(db_);
    }
    const std::string& error() const { return error_; }
    bool prepare(const std::string& sql) {
        if (!error_.empty()) return false;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st_, nullptr) == SQLITE_OK) return true;
        error_ = fmt::format("cannot read the usage ledger {}: {}", path_, sqlite3_errmsg(db_));
        return false;
    }
    sqlite3_stmt* st() { return st_; }
    // SQLITE_ROW, or false at the end (error() says whether that was a failure).
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE)
            error_ = fmt::format("cannot read the usage ledger {}: {}", path_, sqlite3_errmsg(db_));
        return false;
    }

private:
    std::string path_;
    std::string error_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
};

std::string text_column(sqlite3_stmt* st, int i) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return t ? t : "";
}

}  // namespace

std::optional<std::int64_t> parse_since(std::string_view text, std::int64_t now_ms) {
    if (text.size() >= 2 && (text.back() == 'h' || text.back() == 'd')) {
        std::uint64_t n = 0;
        const auto digits = text.substr(0, text.size() - 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc{} || end != digits.data() + digits.size() || n > 1'000'000) return std::nullopt;
        const std::int64_t hours = static_cast<std::int64_t>(text.back() == 'd' ? n * 24 : n);
        return now_ms - hours * 3'600'000;
    }
    // YYYY-MM-DD
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int y = 0;
    unsigned m = 0, d = 0;
    auto num = [&](std::size_t at, std::size_t len, auto& out) {
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + len, out);
        return ec == std::errc{} && end == text.data() + at + len;
    };
    if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    if (!date.ok()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::sys_days{date}.time_since_epoch())
        .count();
}

bool is_grouping(std::string_view by) { return std::ranges::find(kGroupings, by) != std::end(kGroupings); }

std::optional<double> percentile(std::vector<double>& values, double q) {
    if (values.empty()) return std::nullopt;
    std::ranges::sort(values);
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::expected<Report, std::string> read_report(const std::string& path, std::int64_t since_ms,
                                               std::string_view by) {
    const char* key = key_expression(by);
    if (!key) return std::unexpected(fmt::format("unknown grouping `{}`", by));
    ReadOnly db(path);
    if (!db.prepare(
            fmt::format("SELECT {}, route, status, error, prompt_tokens, completion_tokens, ttfb_ms, total_ms"
                        " FROM requests WHERE time_ms >= ?1",
                        key))) {
        return std::unexpected(db.error());
    }
    sqlite3_stmt* st = db.st();
    sqlite3_bind_int64(st, 1, since_ms);
    std::map<std::string, Group> groups;
    Group all;
    while (db.step()) {
        const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const auto* route = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        const auto status = static_cast<unsigned>(sqlite3_column_int(st, 2));
        const bool error = sqlite3_column_type(st, 3) != SQLITE_NULL;
        const auto prompt = column_count(st, 4);
        const auto completion = column_count(st, 5);
        std::optional<double> ttfb;
        if (sqlite3_column_type(st, 6) != SQLITE_NULL) ttfb = sqlite3_column_double(st, 6);
        const double total = sqlite3_column_double(st, 7);
        const std::string_view r = route ? route : "";
        groups[k ? k : ""].add(r, status, error, prompt, completion, ttfb, total);
        all.add(r, status, error, prompt, completion, ttfb, total);
    }
    if (!db.error().empty()) return std::unexpected(db.error());

    Report report;
    for (auto& [k, g] : groups) {
        g.line.key = k;
        report.lines.push_back(g.finish());
    }
    all.line.key = "total";
    report.total = all.finish();
    return report;
}

std::string format_table(const Report& report, std::string_view by) {
    const std::vector<std::string> head = {std::string(by), "requests", "prompt",   "completion",
                                           "local",         "errors",   "ttfb p50", "ttfb p95",
                                           "total p50",     "total p95"};
    std::vector<std::vector<std::string>> rows;
    auto cells = [](const ReportLine& l) {
        return std::vector<std::string>{l.key,
                                        std::to_string(l.requests),
                                        std::to_string(l.prompt_tokens),
                                        std::to_string(l.completion_tokens),
                                        fmt::format("{:.1f}%", l.local_share() * 100.0),
                                        std::to_string(l.errors),
                                        ms_text(l.ttfb_ms.p50),
                                        ms_text(l.ttfb_ms.p95),
                                        ms_text(l.total_ms.p50),
                                        ms_text(l.total_ms.p95)};
    };
    rows.reserve(report.lines.size() + 1);
    for (const auto& l : report.lines) rows.push_back(cells(l));
    rows.push_back(cells(report.total));
    std::vector<std::size_t> width(head.size());
    for (std::size_t c = 0; c < head.size(); ++c) {
        width[c] = head[c].size();
        for (const auto& r : rows) width[c] = std::max(width[c], r[c].size());
    }
    std::string out;
    auto put = [&](const std::vector<std::string>& r) {
        for (std::size_t c = 0; c < r.size(); ++c) {
            if (c) out.append("  ");
            // The key column reads left to right; numbers line up on the right.
            out.append(c == 0 ? fmt::format("{:<{}}", r[c], width[c])
                              : fmt::format("{:>{}}", r[c], width[c]));
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out.push_back('\n');
    };
    put(head);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) put(rows[i]);
    put(rows.back());
    out.append("(times in milliseconds; local: share of requests answered by the local server)\n");
    return out;
}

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
    out.append(fmt::format("{:.4f}",
                           tokens ? static_cast<double>(l.local_tokens) / static_cast<double>(tokens) : 0.0));
    w.key("local_tokens");
    json::append_uint(out, l.local_tokens);
    w.key("prompt_tokens");
    json::append_uint(out, l.prompt_tokens);
    w.key("requests");
    json::append_uint(out, l.requests);
    w.end();
}

}  // namespace

std::expected<std::string, std::string> summary_json(const std::string& path, std::int64_t now_ms,
                                                     std::int64_t since_ms) {
    constexpr std::int64_t kDay = 86'400'000;
    const std::int64_t midnight = now_ms - now_ms % kDay;
    std::string out;
    json::ObjectWriter w(out);
    w.key("periods");
    {
        json::ObjectWriter pw(out);
        for (auto [name, since] : {std::pair{"30d", now_ms - 30 * kDay}, std::pair{"7d", now_ms - 7 * kDay},
                                   std::pair{"today", midnight}}) {
            auto r = read_report(path, since, "route");
            if (!r) return std::unexpected(r.error());
            pw.key(name);
            period_json(out, r->total);
        }
        pw.end();
    }
    for (auto [name, by] : {std::pair{"routes", "route"}, std::pair{"upstreams", "upstream"}}) {
        auto r = read_report(path, since_ms, by);
        if (!r) return std::unexpected(r.error());
        w.key(name);
        out.push_back('[');
        for (std::size_t i = 0; i < r->lines.size(); ++i) {
            if (i) out.push_back(',');
            line_json(out, r->lines[i]);
        }
        out.push_back(']');
    }
    w.key("since");
    out.append(std::to_string(since_ms));
    w.end();
    return out;
}

std::expected<std::string, std::string> series_json(const std::string& path, std::int64_t now_ms,
                                                    std::int64_t since_ms, std::string_view bucket,
                                                    std::string_view by, std::string_view metric) {
    const std::int64_t size = bucket == "hour" ? 3'600'000 : 86'400'000;
    const char* key = key_expression(by);
    if (!key || by == "day" || (bucket != "hour" && bucket != "day") ||
        (metric != "requests" && metric != "tokens")) {
        return std::unexpected("bad series parameters");
    }
    const std::int64_t first = since_ms >= 0 ? since_ms / size : 0;
    const std::int64_t last = now_ms / size;
    if (last - first > 24 * 400) return std::unexpected("too many buckets");
    ReadOnly db(path);
    const std::string value =
        metric == "tokens" ? "SUM(COALESCE(prompt_tokens, 0) + COALESCE(completion_tokens, 0))" : "COUNT(*)";
    const std::string sql =
        fmt::format("SELECT time_ms / {} AS b, {} AS k, {} FROM requests WHERE time_ms >= ?1 GROUP BY b, k",
                    size, key, value);
    if (!db.prepare(sql)) return std::unexpected(db.error());
    sqlite3_bind_int64(db.st(), 1, first * size);
    const std::size_t n = static_cast<std::size_t>(last - first + 1);
    std::map<std::string, std::vector<std::uint64_t>> series;
    while (db.step()) {
        const std::int64_t b = sqlite3_column_int64(db.st(), 0);
        auto& values = series[text_column(db.st(), 1)];
        if (values.empty()) values.assign(n, 0);
        if (b >= first && b <= last)
            values[static_cast<std::size_t>(b - first)] +=
                static_cast<std::uint64_t>(sqlite3_column_int64(db.st(), 2));
    }
    if (!db.error().empty()) return std::unexpected(db.error());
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
            json::append_uint(out, values[i]);
        }
        out.push_back(']');
        sw.end();
    }
    out.push_back(']');
    w.key("x");
    out.push_back('[');
    for (std::int64_t b = first; b <= last; ++b) {
        if (b != first) out.push_back(',');
        out.append(std::to_string(b * size / 1000));
    }
    out.push_back(']');
    w.end();
    return out;
}

std::expected<std::string, std::string> recent_json(const std::string& path, unsigned limit) {
    ReadOnly db(path);
    if (!db.prepare(
            "SELECT time_ms, endpoint, route, requested_model, answering_model, upstream, streamed, status,"
            " prompt_tokens, completion_tokens, ttfb_ms, total_ms, error FROM requests ORDER BY id DESC "
            "LIMIT ?1")) {
        return std::unexpected(db.error());
    }
    sqlite3_bind_int(db.st(), 1, static_cast<int>(limit));
    std::string out = R"({"rows":[)";
    bool first = true;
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
    while (db.step()) {
        sqlite3_stmt* st = db.st();
        if (!first) out.push_back(',');
        first = false;
        json::ObjectWriter w(out);
        w.key("answering_model");
        json::append_string(out, text_column(st, 4));
        w.key("completion_tokens");
        opt_uint(9);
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
    if (!db.error().empty()) return std::unexpected(db.error());
    out.append("]}");
    return out;
}

}  // namespace tollmark::usage
