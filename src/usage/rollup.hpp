// Hourly roll-ups of the ledger's rows, kept by the writer next to the rows (in the same
// transaction), so that the dashboard's totals and series cost the same on a ledger of a
// thousand rows as on one of millions. One roll-up line per (grouping, hour, key): the
// grouping is one of model, route, upstream and profile, each read on its own. Route and
// upstream lines also carry histograms of the times, for the percentiles the dashboard shows.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

struct sqlite3;
struct sqlite3_stmt;

namespace tollmark::usage {

struct Row;

inline constexpr std::int64_t kHourMs = 3'600'000;

// The groupings that have roll-ups, as stored in the `dim` column.
enum class Dim : int { Model = 0, Route = 1, Upstream = 2, Profile = 3 };
inline constexpr Dim kDims[] = {Dim::Model, Dim::Route, Dim::Upstream, Dim::Profile};
// "model", "route", "upstream", "profile" and back; std::nullopt for anything else.
std::optional<Dim> dim_of(std::string_view by);
bool has_times(Dim dim);

// Times in milliseconds, counted in buckets an eighth of an octave wide (about 9 %) from
// 0.01 ms up; bucket 0 holds what is below (and anything not a number).
inline constexpr std::size_t kTimeBuckets = 256;
std::size_t time_bucket(double ms);
// The value shown for a bucket: the geometric middle of its bounds (0 for bucket 0).
double bucket_value(std::size_t bucket);

struct TimeHistogram {
    std::array<std::uint64_t, kTimeBuckets> counts{};
    std::uint64_t total = 0;
    void add(double ms) {
        ++counts[time_bucket(ms)];
        ++total;
    }
    void merge(const TimeHistogram& o);
    // Nearest rank, as `percentile` over the values themselves would pick, given as the value
    // of the bucket that value falls in; std::nullopt when empty.
    std::optional<double> percentile(double q) const;
    // Stored as (bucket byte, count as 4 little-endian bytes) pairs of the buckets in use.
    std::string encode() const;
    void decode_add(const void* data, std::size_t size);
};

// What a roll-up line adds up.
struct Totals {
    std::uint64_t requests = 0;
    std::uint64_t local_requests = 0;
    std::uint64_t errors = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t local_tokens = 0;
    // Pico-dollars, summed saturating (usd::add_pico); unpriced rows add nothing to the cost
    // and are counted instead, and so are fast-local rows whose saving is unknown.
    std::uint64_t cost_pico = 0;
    std::uint64_t saved_pico = 0;
    std::uint64_t unpriced = 0;
    std::uint64_t saved_unknown = 0;
    // Only for the groupings that keep times.
    std::unique_ptr<TimeHistogram> ttfb;
    std::unique_ptr<TimeHistogram> total;

    // Reads the row's route, status, error, tokens, cost, saving and (with `times`) times.
    void add_row(const Row& row, bool times);
    void merge(const Totals& o);
};

// The key of a row under a grouping, as the report's SQL has it.
std::string_view row_key(const Row& row, Dim dim);

// Roll-up lines gathered in memory, then added to the file's lines.
class Rollup {
public:
    void add(const Row& row);
    bool empty() const { return lines_.empty(); }
    std::size_t size() const { return lines_.size(); }
    // Adds every line to the file's (inside the caller's transaction) and forgets them. False
    // on an SQLite failure, whose result code is left in `*rc`.
    bool apply(sqlite3* db, int* rc);
    // The same with a statement from prepare_rollup_upsert, kept by the caller.
    bool apply(sqlite3_stmt* upsert, int* rc);

private:
    std::map<std::tuple<int, std::int64_t, std::string>, Totals> lines_;
};

// The statement that adds roll-up lines to the file's, prepared on `db` together with the SQL
// function it calls; null on failure (the result code in `*rc`). A writer keeps it for the
// connection's life: defining the function again expires every statement prepared on the
// connection, which SQLite then prepares anew at its next use.
sqlite3_stmt* prepare_rollup_upsert(sqlite3* db, int* rc);

// The SQL of the roll-up table as the schema step that added it wrote it.
extern const char* const kRollupSchema;
// Fills the roll-ups from the rows already in the file (inside the caller's transaction).
bool fill_rollups(sqlite3* db, int* rc);
// The schema step that adds cost and savings to the roll-ups, which are then filled again from
// the rows (inside the caller's transaction).
bool add_money_to_rollups(sqlite3* db, int* rc);
// Deletes the roll-up hours before `hour`.
bool prune_rollups(sqlite3* db, std::int64_t hour);

}  // namespace tollmark::usage
