// The usage ledger: one row per answered request, kept in an SQLite file that outlives the
// process. Requests hand their row over and go on; one writer thread writes the rows in
// batches, one transaction each. Nothing here ever holds up a request: the queue is bounded,
// and a row that finds it full is counted as dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "util/mutex.hpp"

namespace tollmark::usage {

// What one request did. Never its content, a key or a URL.
struct Row {
    std::int64_t time_ms = 0;       // when the request arrived: UTC, milliseconds since the epoch
    std::string endpoint = "chat";  // chat, embeddings, completions, responses
    std::string route;              // local, remote, bypass, fast-local, fallback
    std::string requested_model;
    std::string answering_model;
    std::string upstream;  // the upstream's name; "default" for server.upstream_url; "local"
    std::optional<std::string> profile;
    bool streamed = false;
    unsigned status = 0;
    // Every prompt token, those read from or written to a provider's cache included; the two
    // cache counts are parts of it.
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::optional<std::uint64_t> cached_tokens;       // read from the provider's cache
    std::optional<std::uint64_t> cache_write_tokens;  // written to the provider's cache
    // What the answer cost in pico-dollars (10^-12 $): 0 for a local answer, nullopt when the
    // answering model has no price ("unpriced", which is not free).
    std::optional<std::uint64_t> cost_pico;
    // What a local answer saved: its tokens at the price of the remote model the client named,
    // for the fast-local route only. 0 for every other route (nothing saved); nullopt when the
    // saving is unknown (the named model has no price).
    std::optional<std::uint64_t> saved_pico;
    std::optional<double> ttfb_ms;  // until the first byte of the answer
    double total_ms = 0;            // until the answer ended
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::optional<std::string> error;  // what went wrong, as a short kind ("upstream", "stream_break")
};

// The ledger's file when the configuration names none: $XDG_STATE_HOME/tollmark/usage.db, else
// $HOME/.local/state/tollmark/usage.db; empty when neither variable is set.
std::string default_path();

// The schema this version writes (PRAGMA user_version).
inline constexpr int kSchemaVersion = 4;

class ReadConnection;
// A read of the ledger, run on the ledger's reader thread with its read-only connection; null
// when the read cannot run (the reader is stopped or has too many reads waiting).
using ReadJob = std::move_only_function<void(ReadConnection*)>;

class Ledger {
public:
    struct Options {
        std::string path;
        std::uint64_t retention_days = 90;  // 0: keep every row
        std::size_t queue_limit = 10000;
        std::chrono::milliseconds batch_interval{200};
        // How long a write waits for another process's lock before the batch is tried again
        // later (its rows stay queued).
        std::chrono::milliseconds busy_timeout{2000};
    };

    // Opens or creates the file (and its folder) and starts the writer. A file that cannot be
    // used gives one WARN line naming it, and the ledger then drops every row; a damaged file
    // is moved aside (to "<path>.damaged-<UTC time>") and a new one started in its place. A
    // file it creates is readable by its owner only (0600), and so are the folders (0700).
    explicit Ledger(Options options);
    // Writes what is still queued, then stops the writer.
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // Queues a row without waiting. False when it was dropped: the queue (rows waiting and
    // rows being written) holds `queue_limit` at most.
    bool record(Row row) TM_EXCLUDES(mutex_);
    // Waits until every row queued before the call has been written or dropped, for `limit` at
    // most (a file locked by another process keeps rows queued); false when that ran out.
    bool flush(std::chrono::milliseconds limit = std::chrono::seconds(10)) TM_EXCLUDES(mutex_);

    // Runs `job` on the reader thread (started by the first read), which has a read-only
    // connection of its own: reads never hold up the writer or the caller's thread.
    void read(ReadJob job) TM_EXCLUDES(read_mutex_);
    // Ends the reader: reads queued and every later one get a null connection. Waits for the
    // read under way.
    void stop_reading() TM_EXCLUDES(read_mutex_);

    const std::string& path() const { return options_.path; }
    bool usable() const TM_EXCLUDES(mutex_);
    std::uint64_t written() const TM_EXCLUDES(mutex_);
    std::uint64_t dropped() const TM_EXCLUDES(mutex_);

private:
    struct Db;
    void run() TM_EXCLUDES(mutex_);
    // False when the file was busy: `batch` then holds the rows still to write, to be tried
    // again (those before them are written).
    bool write_batch(std::deque<Row>& batch) TM_EXCLUDES(mutex_);
    enum class PartResult { Written, Busy, Dropped };
    // Writes the first `count` rows of `batch` in one transaction and takes them off it.
    // Dropped: the file failed otherwise than busy, and every row of `batch` is given up.
    PartResult write_part(std::deque<Row>& batch, std::size_t count) TM_EXCLUDES(mutex_);
    void run_reads() TM_EXCLUDES(read_mutex_);
    void maybe_prune(std::chrono::steady_clock::time_point now);
    // Gives SQLite's page cache back once nothing was written for a while.
    void maybe_release(std::chrono::steady_clock::time_point now);
    void warn_once(const std::string& what);

    Options options_;
    // Opened by the constructor, then used by the writer thread alone.
    std::unique_ptr<Db> db_;
    mutable Mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable_any done_;
    std::deque<Row> queue_ TM_GUARDED_BY(mutex_);
    std::size_t in_flight_ TM_GUARDED_BY(mutex_) = 0;        // rows the writer holds while it writes them
    std::uint64_t queued_total_ TM_GUARDED_BY(mutex_) = 0;   // rows ever accepted
    std::uint64_t handled_total_ TM_GUARDED_BY(mutex_) = 0;  // rows written or dropped by the writer
    std::uint64_t written_ TM_GUARDED_BY(mutex_) = 0;
    std::uint64_t dropped_ TM_GUARDED_BY(mutex_) = 0;
    bool stopping_ TM_GUARDED_BY(mutex_) = false;
    // The writer thread's own (and the constructor's, before the writer starts).
    bool warned_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_prune_;
    // When the writer last wrote; empty once the cache went back after it.
    std::optional<std::chrono::steady_clock::time_point> last_write_;
    std::thread writer_;

    Mutex read_mutex_;
    std::condition_variable_any read_wake_;
    std::deque<ReadJob> reads_ TM_GUARDED_BY(read_mutex_);
    bool reads_stopped_ TM_GUARDED_BY(read_mutex_) = false;
    // Started under read_mutex_ by the first read; joined once reads_stopped_ is set, when no
    // read starts it any more.
    std::thread reader_;
};

}  // namespace tollmark::usage
