#include "usage/ledger.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "log/log.hpp"
#include "usage/report.hpp"
#include "usage/rollup.hpp"
#include "util/memory.hpp"

namespace tollmark::usage {

namespace {
constexpr auto kTarget = "tollmark::usage";
constexpr std::chrono::hours kPruneEvery{24};
// Dashboards poll every few seconds; more reads than this waiting means nobody reads the answers.
constexpr std::size_t kMaxReadsWaiting = 64;
// The writer works in short spells with a rest between them. A batch written in one go holds a
// processor for milliseconds, and on a small machine (two virtual CPUs) the request threads then
// wait that long for theirs, whatever the writer's priority: a request's latency grows by the
// length of the longest spell. Spells of this length add a few tens of microseconds at most.
constexpr auto kWriteSpell = std::chrono::microseconds(50);
constexpr auto kWriteRest = std::chrono::microseconds(50);
// The writer's page cache, in KiB (SQLite's default is about 2 MiB).
constexpr const char* kCacheSize = "PRAGMA cache_size=-512";
// Nothing written for this long: the page cache goes back (see maybe_release).
constexpr auto kIdleBeforeRelease = std::chrono::seconds(1);
// The most rows one transaction writes: its commit is then as short as a spell.
constexpr std::size_t kRowsPerTransaction = 256;
// How many rows go between two looks at the clock.
constexpr std::size_t kRowsPerLook = 8;

// Each step takes the schema from the version before it to its own; a new file runs them all.
struct Migration {
    const char* sql;
    bool (*fill)(sqlite3*, int*);  // what SQL alone cannot do; may be null
};
const Migration kMigrations[] = {
    // 1: the first schema.
    {"CREATE TABLE requests ("
     " id INTEGER PRIMARY KEY,"
     " time_ms INTEGER NOT NULL,"
     " route TEXT NOT NULL,"
     " requested_model TEXT NOT NULL,"
     " answering_model TEXT NOT NULL,"
     " upstream TEXT NOT NULL,"
     " profile TEXT,"
     " streamed INTEGER NOT NULL,"
     " status INTEGER NOT NULL,"
     " prompt_tokens INTEGER,"
     " completion_tokens INTEGER,"
     " ttfb_ms REAL,"
     " total_ms REAL NOT NULL,"
     " bytes_in INTEGER NOT NULL,"
     " bytes_out INTEGER NOT NULL,"
     " error TEXT);"
     "CREATE INDEX requests_time ON requests(time_ms);",
     nullptr},
    // 2: the other inference endpoints are recorded too.
    {"ALTER TABLE requests ADD COLUMN endpoint TEXT NOT NULL DEFAULT 'chat';", nullptr},
    // 3: hourly roll-ups (filled by the next step, from the rows already there).
    {kRollupSchema, nullptr},
    // 4: cache tokens, cost and savings. Rows from before have none: they count as unpriced.
    {"ALTER TABLE requests ADD COLUMN cached_tokens INTEGER;"
     "ALTER TABLE requests ADD COLUMN cache_write_tokens INTEGER;"
     "ALTER TABLE requests ADD COLUMN cost_pico INTEGER;"
     "ALTER TABLE requests ADD COLUMN saved_pico INTEGER;",
     add_money_to_rollups},
};
static_assert(std::size(kMigrations) == kSchemaVersion);

constexpr const char* kInsert =
    "INSERT INTO requests (time_ms, endpoint, route, requested_model, answering_model, upstream,"
    " profile, streamed, status, prompt_tokens, completion_tokens, ttfb_ms, total_ms, bytes_in,"
    " bytes_out, error, cached_tokens, cache_write_tokens, cost_pico, saved_pico) VALUES (?1, ?2, ?3, ?4,"
    " ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)";

bool damaged(int rc) {
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

bool busy(int rc) {
    rc &= 0xff;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// The folders of `dir` that do not exist yet, created for the owner only; the error is the
// system's text.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (auto up = make_private_dirs(dir.parent_path()); !up) return up;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::strerror(errno));
    return {};
}

// Creates the file for its owner only when it does not exist, so that SQLite (which gives its
// WAL and shared-memory files the database file's mode) keeps every file of the ledger private.
// A file that exists keeps its mode.
void create_private(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

std::string utc_stamp() {
    return fmt::format("{:%Y%m%dT%H%M%SZ}",
                       fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

}  // namespace

std::string default_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') return std::string(state) + "/tollmark/usage.db";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/state/tollmark/usage.db";
    return {};
}

struct Ledger::Db {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* upsert = nullptr;  // of the roll-ups
    std::string error;               // why the file cannot be used

    ~Db() { close(); }
    void close() {
        sqlite3_finalize(insert);
        insert = nullptr;
        sqlite3_finalize(upsert);
        upsert = nullptr;
        sqlite3_close_v2(db);
        db = nullptr;
    }
    std::string message() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
    int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

    // The file's schema version, or an SQLite result code (negated).
    int user_version() {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(st);
        int v = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : -rc;
        sqlite3_finalize(st);
        return v;
    }

    std::chrono::milliseconds busy_timeout{2000};

    int open_file(const std::string& path) {
        close();
        create_private(path);
        int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK) sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
        return rc;
    }

    // WAL mode is kept by the file; a new file may be held by another process setting it up.
    int set_wal() {
        const auto until = std::chrono::steady_clock::now() + busy_timeout;
        for (;;) {
            const int rc = exec("PRAGMA journal_mode=WAL");
            if (!busy(rc) || std::chrono::steady_clock::now() >= until) return rc;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Creates or migrates the schema in one write transaction that reads the version first, so
    // that two processes opening one new file do not both create it.
    bool migrate() {
        if (exec("BEGIN IMMEDIATE") != SQLITE_OK) {
            error = message();
            return false;
        }
        auto fail = [&](std::string why) {
            error = std::move(why);
            exec("ROLLBACK");
            return false;
        };
        const int version = user_version();
        if (version < 0) return fail(sqlite3_errstr(-version));
        if (version > kSchemaVersion) {
            return fail(fmt::format("it was written by a newer version (schema {}, this version knows {})",
                                    version, kSchemaVersion));
        }
        if (version == kSchemaVersion) {
            exec("COMMIT");
            return true;
        }
        // An existing ledger gains roll-ups of its rows: a million rows take a second or two, once.
        if (version > 0 && version < 4)
            TM_INFO(kTarget, "Usage ledger: adding costs and hourly roll-ups of the rows already there");
        for (int v = version; v < kSchemaVersion; ++v) {
            const Migration& m = kMigrations[v];
            if (exec(m.sql) != SQLITE_OK) return fail(message());
            int rc = SQLITE_OK;
            if (m.fill && !m.fill(db, &rc)) return fail(message());
        }
        const std::string set_version = fmt::format("PRAGMA user_version={}", kSchemaVersion);
        if (exec(set_version.c_str()) != SQLITE_OK || exec("COMMIT") != SQLITE_OK) return fail(message());
        return true;
    }

    // Brings the file to this version's schema; false (with `error`) when it cannot be used.
    bool prepare(const std::string& path) {
        int version = user_version();
        if (version < 0 && damaged(-version)) {
            // Not a database, or one that cannot be read: kept for whoever wants to look at it,
            // and a new one started.
            close();
            const std::string aside = path + ".damaged-" + utc_stamp();
            std::error_code ec;
            std::filesystem::rename(path, aside, ec);
            if (ec) {
                error = fmt::format("the file is damaged and could not be moved aside: {}", ec.message());
                return false;
            }
            for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
            TM_WARN(kTarget, "Usage ledger {} was damaged; moved it to {} and started a new one", path,
                    aside);
            if (open_file(path) != SQLITE_OK) {
                error = message();
                return false;
            }
            version = user_version();
        }
        // Busy: another process holds the file, the transaction below waits for it.
        if (version < 0 && !busy(-version)) {
            error = sqlite3_errstr(-version);
            return false;
        }
        if (version > kSchemaVersion) {
            error = fmt::format("it was written by a newer version (schema {}, this version knows {})",
                                version, kSchemaVersion);
            return false;
        }
        // Rows are appended, so the pages a write needs are few (the tables' and the index's
        // last pages, and the hour's roll-ups); a larger cache would only hold pages already
        // written, which no write reads again.
        if (set_wal() != SQLITE_OK || exec("PRAGMA synchronous=NORMAL") != SQLITE_OK ||
            exec(kCacheSize) != SQLITE_OK) {
            error = message();
            return false;
        }
        if (!migrate()) return false;
        int rc = SQLITE_OK;
        upsert = prepare_rollup_upsert(db, &rc);
        if (upsert == nullptr ||
            sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr) != SQLITE_OK) {
            error = message();
            return false;
        }
        return true;
    }
};

Ledger::Ledger(Options options) : options_(std::move(options)), db_(std::make_unique<Db>()) {
    bool ok = false;
    db_->busy_timeout = options_.busy_timeout;
    if (options_.path.empty()) {
        db_->error = "no file: neither XDG_STATE_HOME nor HOME is set";
    } else {
        auto dirs = make_private_dirs(std::filesystem::path(options_.path).parent_path());
        if (!dirs) {
            db_->error = fmt::format("cannot create its folder: {}", dirs.error());
        } else if (db_->open_file(options_.path) != SQLITE_OK) {
            db_->error = db_->message();
        } else {
            ok = db_->prepare(options_.path);
        }
    }
    if (!ok) {
        warn_once(db_->error);
        db_->close();
    }
    maybe_prune(std::chrono::steady_clock::now());
    writer_ = std::thread([this] { run(); });
}

Ledger::~Ledger() {
    stop_reading();
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void Ledger::read(ReadJob job) {
    {
        MutexLock lock(read_mutex_);
        if (!reads_stopped_ && reads_.size() < kMaxReadsWaiting) {
            if (!reader_.joinable()) reader_ = std::thread([this] { run_reads(); });
            reads_.push_back(std::move(job));
            read_wake_.notify_one();
            return;
        }
    }
    job(nullptr);
}

void Ledger::stop_reading() {
    {
        MutexLock lock(read_mutex_);
        reads_stopped_ = true;
    }
    read_wake_.notify_one();
    if (reader_.joinable()) reader_.join();
}

void Ledger::run_reads() {
    // Reads wait for the dashboard, requests wait for the proxy: on a busy machine the threads
    // that relay requests get the processor first. (Linux: the niceness of this thread alone.)
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_ptr<ReadConnection> conn;
    MutexUniqueLock lock(read_mutex_);
    for (;;) {
        while (!reads_stopped_ && reads_.empty()) read_wake_.wait(lock);
        if (reads_.empty()) return;
        ReadJob job = std::move(reads_.front());
        reads_.pop_front();
        const bool stopped = reads_stopped_;
        lock.unlock();
        if (stopped) {
            job(nullptr);
        } else {
            if (!conn) conn = std::make_unique<ReadConnection>(options_.path);
            job(conn.get());
            // A connection that failed is opened afresh for the next read (the file may have
            // appeared, or been replaced).
            if (!conn->ok()) conn.reset();
        }
        lock.lock();
    }
}

void Ledger::warn_once(const std::string& what) {
    if (warned_) return;
    warned_ = true;
    TM_WARN(kTarget, "Usage ledger {} cannot be used ({}); requests are served but not recorded",
            options_.path, what);
}

bool Ledger::usable() const {
    MutexLock lock(mutex_);
    return db_->db != nullptr;
}

std::uint64_t Ledger::written() const {
    MutexLock lock(mutex_);
    return written_;
}

std::uint64_t Ledger::dropped() const {
    MutexLock lock(mutex_);
    return dropped_;
}

bool Ledger::record(Row row) {
    {
        MutexLock lock(mutex_);
        if (queue_.size() + in_flight_ >= options_.queue_limit || stopping_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(row));
        ++queued_total_;
    }
    return true;
}

bool Ledger::flush(std::chrono::milliseconds limit) {
    MutexUniqueLock lock(mutex_);
    const std::uint64_t target = queued_total_;
    wake_.notify_one();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (handled_total_ < target) {
        if (done_.wait_until(lock, until) == std::cv_status::timeout) return handled_total_ >= target;
    }
    return true;
}

void Ledger::run() {
    MutexUniqueLock lock(mutex_);
    bool retrying = false;
    for (;;) {
        // Rows wait for the next batch unless someone waits for them (flush) or the end came;
        // after a busy file, the next try waits its turn whoever is waiting.
        const auto until = std::chrono::steady_clock::now() + options_.batch_interval;
        while (!stopping_ && (retrying || handled_total_ >= queued_total_)) {
            if (wake_.wait_until(lock, until) == std::cv_status::timeout) break;
        }
        retrying = false;
        if (!queue_.empty()) {
            std::deque<Row> batch;
            batch.swap(queue_);
            const std::size_t taken = batch.size();
            in_flight_ = taken;
            const bool last_try = stopping_;
            lock.unlock();
            const bool done = write_batch(batch);
            last_write_ = std::chrono::steady_clock::now();
            const std::size_t left = batch.size();
            // The rows' memory goes back before the lock is taken: the request threads queue
            // theirs under it.
            if (done || last_try) std::deque<Row>().swap(batch);
            lock.lock();
            in_flight_ = 0;
            if (!done && last_try) {
                // Stopping: nothing will try again.
                dropped_ += left;
                handled_total_ += taken;
                done_.notify_all();
            } else if (done) {
                handled_total_ += taken;
                done_.notify_all();
            } else {
                // Another process holds the file: the rows not yet written go back to the head
                // of the queue, ahead of those that came meanwhile, and are tried again.
                handled_total_ += taken - left;
                if (taken != left) done_.notify_all();
                for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
                retrying = true;
            }
        }
        if (stopping_ && queue_.empty()) break;
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        maybe_prune(now);
        maybe_release(now);
        lock.lock();
    }
}

bool Ledger::write_batch(std::deque<Row>& batch) {
    // Each part is a transaction of its own, with its roll-ups: committing a whole batch at
    // once is one long spell of work (see kWriteSpell).
    while (!batch.empty()) {
        switch (write_part(batch, std::min(batch.size(), kRowsPerTransaction))) {
            case PartResult::Written: break;
            case PartResult::Busy: return false;
            case PartResult::Dropped: return true;
        }
        if (!batch.empty()) std::this_thread::sleep_for(kWriteRest);
    }
    return true;
}

Ledger::PartResult Ledger::write_part(std::deque<Row>& batch, std::size_t count) {
    auto drop_all = [&] {
        MutexLock lock(mutex_);
        dropped_ += batch.size();
        return PartResult::Dropped;
    };
    if (!db_->db) return drop_all();
    sqlite3* db = db_->db;
    sqlite3_stmt* st = db_->insert;
    // Another process holding the file past the busy timeout: the rows wait for the next try.
    auto busy_again = [&] {
        if (!warned_) {
            warned_ = true;
            TM_WARN(kTarget,
                    "Usage ledger {} is locked by another process; {} rows wait and are written once it is "
                    "free",
                    options_.path, batch.size());
        }
        return PartResult::Busy;
    };
    if (const int rc = db_->exec("BEGIN IMMEDIATE"); rc != SQLITE_OK) {
        if (busy(rc)) return busy_again();
        warn_once(db_->message());
        return drop_all();
    }
    auto text = [&](int i, const std::string& s) {
        sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    };
    auto opt_text = [&](int i, const std::optional<std::string>& s) {
        if (s)
            text(i, *s);
        else
            sqlite3_bind_null(st, i);
    };
    // Counts past the largest SQLite integer are kept as that integer rather than turning negative.
    auto opt_int = [&](int i, const std::optional<std::uint64_t>& v) {
        if (v)
            sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(std::min<std::uint64_t>(*v, INT64_MAX)));
        else
            sqlite3_bind_null(st, i);
    };
    int rc = SQLITE_DONE;
    Rollup rollup;
    auto spell = std::chrono::steady_clock::now();
    std::size_t since_look = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Row& r = batch[i];
        if (++since_look == kRowsPerLook) {
            since_look = 0;
            if (std::chrono::steady_clock::now() - spell >= kWriteSpell) {
                std::this_thread::sleep_for(kWriteRest);
                spell = std::chrono::steady_clock::now();
            }
        }
        sqlite3_bind_int64(st, 1, r.time_ms);
        text(2, r.endpoint);
        text(3, r.route);
        text(4, r.requested_model);
        text(5, r.answering_model);
        text(6, r.upstream);
        opt_text(7, r.profile);
        sqlite3_bind_int(st, 8, r.streamed ? 1 : 0);
        sqlite3_bind_int(st, 9, static_cast<int>(r.status));
        opt_int(10, r.prompt_tokens);
        opt_int(11, r.completion_tokens);
        if (r.ttfb_ms)
            sqlite3_bind_double(st, 12, *r.ttfb_ms);
        else
            sqlite3_bind_null(st, 12);
        sqlite3_bind_double(st, 13, r.total_ms);
        sqlite3_bind_int64(st, 14, static_cast<sqlite3_int64>(r.bytes_in));
        sqlite3_bind_int64(st, 15, static_cast<sqlite3_int64>(r.bytes_out));
        opt_text(16, r.error);
        opt_int(17, r.cached_tokens);
        opt_int(18, r.cache_write_tokens);
        opt_int(19, r.cost_pico);
        opt_int(20, r.saved_pico);
        rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) break;
        rollup.add(r);
    }
    sqlite3_clear_bindings(st);
    // The roll-ups change with the rows, in the same transaction: a reader sees both or neither.
    bool ok = rc == SQLITE_DONE && rollup.apply(db_->upsert, &rc);
    if (ok) {
        rc = db_->exec("COMMIT");
        ok = rc == SQLITE_OK;
    }
    if (!ok) {
        const std::string why = sqlite3_errmsg(db);
        db_->exec("ROLLBACK");
        if (busy(rc)) return busy_again();
        warn_once(why);
        return drop_all();
    }
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(count));
    MutexLock lock(mutex_);
    written_ += count;
    // A file that works again is worth a new warning when it next fails.
    warned_ = false;
    return PartResult::Written;
}

void Ledger::maybe_release(std::chrono::steady_clock::time_point now) {
    // The cache serves a stream of writes; a ledger written in bursts gives it back between
    // them, so that the process's memory after a busy hour is what it was before.
    if (!last_write_ || now - *last_write_ < kIdleBeforeRelease || !db_->db) return;
    sqlite3_db_release_memory(db_->db);
    release_free_memory();
    last_write_.reset();
}

void Ledger::maybe_prune(std::chrono::steady_clock::time_point now) {
    if (!db_->db || options_.retention_days == 0) return;
    if (last_prune_ && now - *last_prune_ < kPruneEvery) return;
    last_prune_ = now;
    // Beyond a thousand years the setting means "keep everything" as far as any clock goes.
    const std::uint64_t days = std::min<std::uint64_t>(options_.retention_days, 365'000);
    const auto cutoff = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() -
                        static_cast<std::int64_t>(days) * 86'400'000;
    // Whole hours go, rows and roll-ups alike, so that both keep telling the same totals.
    const std::int64_t hour = cutoff / kHourMs;
    const std::string sql = fmt::format("DELETE FROM requests WHERE time_ms < {}", hour * kHourMs);
    int rc = db_->exec("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) rc = db_->exec(sql.c_str());
    if (rc == SQLITE_OK && !prune_rollups(db_->db, hour)) rc = sqlite3_errcode(db_->db);
    if (rc == SQLITE_OK) rc = db_->exec("COMMIT");
    if (rc == SQLITE_OK) return;
    const std::string why = db_->message();
    db_->exec("ROLLBACK");
    // A busy file is pruned on a later round: in an hour rather than a day.
    if (busy(rc)) {
        last_prune_ = now - kPruneEvery + std::chrono::hours(1);
        return;
    }
    warn_once(why);
}

}  // namespace tollmark::usage
