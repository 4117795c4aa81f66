#include "usage/rollup.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "usage/ledger.hpp"
#include "util/usd.hpp"

namespace tollmark::usage {

namespace {

constexpr double kSmallestMs = 0.01;
constexpr double kPerOctave = 8;

// Amounts saturate at the largest integer, as the rows' own sums do: SQLite would turn an
// overflowing sum into an inexact float.
#define TM_SATURATING_ADD(col)                                           \
    " " col " = CASE WHEN " col " > 9223372036854775807 - excluded." col \
    " THEN 9223372036854775807 ELSE " col " + excluded." col " END"

constexpr const char* kUpsert =
    "INSERT INTO rollups (dim, hour, key, requests, local_requests, errors, prompt_tokens,"
    " completion_tokens, local_tokens, ttfb, total, cost_pico, saved_pico, unpriced, saved_unknown)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"
    " ON CONFLICT (dim, hour, key) DO UPDATE SET requests = requests + excluded.requests,"
    " local_requests = local_requests + excluded.local_requests, errors = errors + excluded.errors,"
    " prompt_tokens = prompt_tokens + excluded.prompt_tokens,"
    " completion_tokens = completion_tokens + excluded.completion_tokens,"
    " local_tokens = local_tokens + excluded.local_tokens,"
    " ttfb = tm_merge_times(ttfb, excluded.ttfb), total = tm_merge_times(total, excluded.total),"
    TM_SATURATING_ADD("cost_pico") "," TM_SATURATING_ADD("saved_pico") ","
    " unpriced = unpriced + excluded.unpriced, saved_unknown = saved_unknown + excluded.saved_unknown";
#undef TM_SATURATING_ADD

bool is_local_route(std::string_view route) { return route == "local" || route == "fast-local"; }

// tm_merge_times(a, b): the histogram holding the counts of both (either may be NULL).
void merge_times(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL && sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    TimeHistogram h;
    for (int i = 0; i < 2; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_BLOB) {
            h.decode_add(sqlite3_value_blob(argv[i]), static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
        }
    }
    const std::string blob = h.encode();
    sqlite3_result_blob(ctx, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
}

void bind_u64(sqlite3_stmt* st, int i, std::uint64_t v) {
    sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(std::min<std::uint64_t>(v, INT64_MAX)));
}

void bind_times(sqlite3_stmt* st, int i, const std::unique_ptr<TimeHistogram>& h, std::string& keep) {
    if (!h) {
        sqlite3_bind_null(st, i);
        return;
    }
    keep = h->encode();
    sqlite3_bind_blob(st, i, keep.data(), static_cast<int>(keep.size()), SQLITE_STATIC);
}

}  // namespace

const char* const kRollupSchema =
    "CREATE TABLE rollups ("
    " dim INTEGER NOT NULL,"
    " hour INTEGER NOT NULL,"
    " key TEXT NOT NULL,"
    " requests INTEGER NOT NULL,"
    " local_requests INTEGER NOT NULL,"
    " errors INTEGER NOT NULL,"
    " prompt_tokens INTEGER NOT NULL,"
    " completion_tokens INTEGER NOT NULL,"
    " local_tokens INTEGER NOT NULL,"
    " ttfb BLOB,"
    " total BLOB,"
    " PRIMARY KEY (dim, hour, key)) WITHOUT ROWID;";

std::optional<Dim> dim_of(std::string_view by) {
    if (by == "model") return Dim::Model;
    if (by == "route") return Dim::Route;
    if (by == "upstream") return Dim::Upstream;
    if (by == "profile") return Dim::Profile;
    return std::nullopt;
}

bool has_times(Dim dim) { return dim == Dim::Route || dim == Dim::Upstream; }

std::size_t time_bucket(double ms) {
    if (!(ms >= kSmallestMs)) return 0;  // NaN included
    const double b = std::floor(std::log2(ms / kSmallestMs) * kPerOctave) + 1;
    return b >= static_cast<double>(kTimeBuckets - 1) ? kTimeBuckets - 1 : static_cast<std::size_t>(b);
}

double bucket_value(std::size_t bucket) {
    if (bucket == 0) return 0;
    return kSmallestMs * std::exp2((static_cast<double>(bucket) - 0.5) / kPerOctave);
}

void TimeHistogram::merge(const TimeHistogram& o) {
    for (std::size_t i = 0; i < kTimeBuckets; ++i) counts[i] += o.counts[i];
    total += o.total;
}

std::optional<double> TimeHistogram::percentile(double q) const {
    if (total == 0) return std::nullopt;
    const auto rank = std::clamp<std::uint64_t>(
        static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total))), 1, total);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kTimeBuckets; ++i) {
        seen += counts[i];
        if (seen >= rank) return bucket_value(i);
    }
    return bucket_value(kTimeBuckets - 1);
}

std::string TimeHistogram::encode() const {
    std::string out;
    for (std::size_t i = 0; i < kTimeBuckets; ++i) {
        if (counts[i] == 0) continue;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(counts[i], UINT32_MAX));
        out.push_back(static_cast<char>(i));
        for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>((n >> s) & 0xff));
    }
    return out;
}

void TimeHistogram::decode_add(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    // A damaged blob adds what can be read of it and no more.
    for (std::size_t i = 0; i + 5 <= size; i += 5) {
        std::uint32_t n = 0;
        for (int s = 0; s < 4; ++s)
            n |= static_cast<std::uint32_t>(p[i + 1 + static_cast<std::size_t>(s)]) << (8 * s);
        counts[p[i]] += n;
        total += n;
    }
}

void Totals::add_row(const Row& row, bool times) {
    ++requests;
    const std::uint64_t tokens = row.prompt_tokens.value_or(0) + row.completion_tokens.value_or(0);
    if (is_local_route(row.route)) {
        ++local_requests;
        local_tokens += tokens;
    }
    if (row.error || row.status < 200 || row.status > 299) ++errors;
    prompt_tokens += row.prompt_tokens.value_or(0);
    completion_tokens += row.completion_tokens.value_or(0);
    if (row.cost_pico)
        cost_pico = usd::add_pico(cost_pico, *row.cost_pico);
    else
        ++unpriced;
    if (row.saved_pico)
        saved_pico = usd::add_pico(saved_pico, *row.saved_pico);
    else if (row.route == "fast-local")
        ++saved_unknown;
    if (!times) return;
    if (!ttfb) ttfb = std::make_unique<TimeHistogram>();
    if (!total) total = std::make_unique<TimeHistogram>();
    if (row.ttfb_ms) ttfb->add(*row.ttfb_ms);
    total->add(row.total_ms);
}

void Totals::merge(const Totals& o) {
    requests += o.requests;
    local_requests += o.local_requests;
    errors += o.errors;
    prompt_tokens += o.prompt_tokens;
    completion_tokens += o.completion_tokens;
    local_tokens += o.local_tokens;
    cost_pico = usd::add_pico(cost_pico, o.cost_pico);
    saved_pico = usd::add_pico(saved_pico, o.saved_pico);
    unpriced += o.unpriced;
    saved_unknown += o.saved_unknown;
    for (auto [mine, theirs] : {std::pair{&ttfb, &o.ttfb}, std::pair{&total, &o.total}}) {
        if (!*theirs) continue;
        if (!*mine) *mine = std::make_unique<TimeHistogram>();
        (*mine)->merge(**theirs);
    }
}

std::string_view row_key(const Row& row, Dim dim) {
    switch (dim) {
        case Dim::Model: return row.requested_model;
        case Dim::Route: return row.route;
        case Dim::Upstream: return row.upstream;
        case Dim::Profile: return row.profile ? std::string_view(*row.profile) : std::string_view("(none)");
    }
    return {};
}

void Rollup::add(const Row& row) {
    // Integer division, as the report's SQL divides.
    const std::int64_t hour = row.time_ms / kHourMs;
    for (Dim d : kDims) {
        Totals& t = lines_[{static_cast<int>(d), hour, std::string(row_key(row, d))}];
        t.add_row(row, has_times(d));
    }
}

sqlite3_stmt* prepare_rollup_upsert(sqlite3* db, int* rc) {
    *rc = sqlite3_create_function_v2(db, "tm_merge_times", 2,
                                     SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                     merge_times, nullptr, nullptr, nullptr);
    if (*rc != SQLITE_OK) return nullptr;
    sqlite3_stmt* st = nullptr;
    *rc = sqlite3_prepare_v3(db, kUpsert, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    return *rc == SQLITE_OK ? st : nullptr;
}

bool Rollup::apply(sqlite3* db, int* rc) {
    sqlite3_stmt* st = prepare_rollup_upsert(db, rc);
    if (st == nullptr) return false;
    const bool ok = apply(st, rc);
    sqlite3_finalize(st);
    return ok;
}

bool Rollup::apply(sqlite3_stmt* st, int* rc) {
    *rc = SQLITE_DONE;
    std::string ttfb_blob;
    std::string total_blob;
    for (const auto& [k, t] : lines_) {
        const auto& [dim, hour, key] = k;
        sqlite3_bind_int(st, 1, dim);
        sqlite3_bind_int64(st, 2, hour);
        sqlite3_bind_text(st, 3, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        bind_u64(st, 4, t.requests);
        bind_u64(st, 5, t.local_requests);
        bind_u64(st, 6, t.errors);
        bind_u64(st, 7, t.prompt_tokens);
        bind_u64(st, 8, t.completion_tokens);
        bind_u64(st, 9, t.local_tokens);
        bind_times(st, 10, t.ttfb, ttfb_blob);
        bind_times(st, 11, t.total, total_blob);
        bind_u64(st, 12, t.cost_pico);
        bind_u64(st, 13, t.saved_pico);
        bind_u64(st, 14, t.unpriced);
        bind_u64(st, 15, t.saved_unknown);
        *rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (*rc != SQLITE_DONE) break;
    }
    sqlite3_clear_bindings(st);
    if (*rc != SQLITE_DONE) return false;
    *rc = SQLITE_OK;
    lines_.clear();
    return true;
}

bool fill_rollups(sqlite3* db, int* rc) {
    sqlite3_stmt* st = nullptr;
    *rc = sqlite3_prepare_v2(
        db,
        "SELECT time_ms, route, requested_model, upstream, profile, status, error IS NOT NULL,"
        " prompt_tokens, completion_tokens, ttfb_ms, total_ms, cost_pico, saved_pico FROM requests",
        -1, &st, nullptr);
    if (*rc != SQLITE_OK) return false;
    auto text = [&](int i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        return std::string(t ? t : "");
    };
    auto count = [&](int i) -> std::optional<std::uint64_t> {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
        const auto v = sqlite3_column_int64(st, i);
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    };
    Rollup rollup;
    Row row;
    bool ok = true;
    // Written out in parts, so that a large ledger never has all its lines in memory at once.
    constexpr std::size_t kLinesHeld = 50'000;
    while ((*rc = sqlite3_step(st)) == SQLITE_ROW) {
        row.time_ms = sqlite3_column_int64(st, 0);
        row.route = text(1);
        row.requested_model = text(2);
        row.upstream = text(3);
        row.profile = sqlite3_column_type(st, 4) == SQLITE_NULL ? std::nullopt : std::optional(text(4));
        row.status = static_cast<unsigned>(sqlite3_column_int(st, 5));
        row.error = sqlite3_column_int(st, 6) ? std::optional<std::string>("") : std::nullopt;
        row.prompt_tokens = count(7);
        row.completion_tokens = count(8);
        row.ttfb_ms = sqlite3_column_type(st, 9) == SQLITE_NULL ? std::nullopt
                                                                : std::optional(sqlite3_column_double(st, 9));
        row.total_ms = sqlite3_column_double(st, 10);
        row.cost_pico = count(11);
        row.saved_pico = count(12);
        rollup.add(row);
        if (rollup.size() >= kLinesHeld && !rollup.apply(db, rc)) {
            ok = false;
            break;
        }
    }
    if (ok && *rc != SQLITE_DONE) ok = false;
    sqlite3_finalize(st);
    if (!ok) return false;
    return rollup.apply(db, rc);
}

bool add_money_to_rollups(sqlite3* db, int* rc) {
    *rc = sqlite3_exec(db,
                       "ALTER TABLE rollups ADD COLUMN cost_pico INTEGER NOT NULL DEFAULT 0;"
                       "ALTER TABLE rollups ADD COLUMN saved_pico INTEGER NOT NULL DEFAULT 0;"
                       "ALTER TABLE rollups ADD COLUMN unpriced INTEGER NOT NULL DEFAULT 0;"
                       "ALTER TABLE rollups ADD COLUMN saved_unknown INTEGER NOT NULL DEFAULT 0;"
                       "DELETE FROM rollups;",
                       nullptr, nullptr, nullptr);
    return *rc == SQLITE_OK && fill_rollups(db, rc);
}

bool prune_rollups(sqlite3* db, std::int64_t hour) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "DELETE FROM rollups WHERE hour < ?1", -1, &st, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_int64(st, 1, hour);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

}  // namespace tollmark::usage
