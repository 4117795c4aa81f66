#include "usage/ledger.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "log/log.hpp"

namespace tollmark::usage {

namespace {
constexpr auto kTarget = "tollmark::usage";
constexpr std::chrono::hours kPruneEvery{24};

// Each step takes the schema from the version before it to its own; a new file runs them all.
constexpr const char* kMigrations[] = {
    // 1: the first schema.
    "CREATE TABLE requests ("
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
    // 2: the other inference endpoints are recorded too.
    "ALTER TABLE requests ADD COLUMN endpoint TEXT NOT NULL DEFAULT 'chat';",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

constexpr const char* kInsert =
    "INSERT INTO requests (time_ms, endpoint, route, requested_model, answering_model, upstream,"
    " profile, streamed, status, prompt_tokens, completion_tokens, ttfb_ms, total_ms, bytes_in,"
    " bytes_out, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

bool damaged(int rc) {
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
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
    std::string error;  // why the file cannot be used

    ~Db() { close(); }
    void close() {
        sqlite3_finalize(insert);
        insert = nullptr;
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

    int open_file(const std::string& path) {
        close();
        int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 2000);
        return rc;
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
        if (version < 0) {
            error = sqlite3_errstr(-version);
            return false;
        }
        if (version > kSchemaVersion) {
            error = fmt::format("it was written by a newer version (schema {}, this version knows {})",
                                version, kSchemaVersion);
            return false;
        }
        if (exec("PRAGMA journal_mode=WAL") != SQLITE_OK || exec("PRAGMA synchronous=NORMAL") != SQLITE_OK) {
            error = message();
            return false;
        }
        if (version < kSchemaVersion) {
            if (exec("BEGIN IMMEDIATE") != SQLITE_OK) {
                error = message();
                return false;
            }
            for (int v = version; v < kSchemaVersion; ++v) {
                if (exec(kMigrations[v]) != SQLITE_OK) {
                    error = message();
                    exec("ROLLBACK");
                    return false;
                }
            }
            const std::string set_version = fmt::format("PRAGMA user_version={}", kSchemaVersion);
            if (exec(set_version.c_str()) != SQLITE_OK || exec("COMMIT") != SQLITE_OK) {
                error = message();
                exec("ROLLBACK");
                return false;
            }
        }
        if (sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr) != SQLITE_OK) {
            error = message();
            return false;
        }
        return true;
    }
};

Ledger::Ledger(Options options) : options_(std::move(options)), db_(std::make_unique<Db>()) {
    bool ok = false;
    if (options_.path.empty()) {
        db_->error = "no file: neither XDG_STATE_HOME nor HOME is set";
    } else {
        std::error_code ec;
        const auto parent = std::filesystem::path(options_.path).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        if (ec) {
            db_->error = fmt::format("cannot create its folder: {}", ec.message());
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
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void Ledger::warn_once(const std::string& what) {
    if (warned_) return;
    warned_ = true;
    TM_WARN(kTarget, "Usage ledger {} cannot be used ({}); requests are served but not recorded",
            options_.path, what);
}

bool Ledger::usable() const {
    std::lock_guard lock(mutex_);
    return db_->db != nullptr;
}

std::uint64_t Ledger::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::uint64_t Ledger::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool Ledger::record(Row row) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= options_.queue_limit || stopping_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(row));
        ++queued_total_;
    }
    return true;
}

void Ledger::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_total_;
    wake_.notify_one();
    done_.wait(lock, [&] { return handled_total_ >= target; });
}

void Ledger::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Rows wait for the next batch unless someone waits for them (flush) or the end came.
        wake_.wait_for(lock, options_.batch_interval,
                       [&] { return stopping_ || handled_total_ < queued_total_; });
        if (!queue_.empty()) {
            std::deque<Row> batch;
            batch.swap(queue_);
            lock.unlock();
            write_batch(batch);
            lock.lock();
            handled_total_ += batch.size();
            done_.notify_all();
        }
        if (stopping_ && queue_.empty()) break;
        lock.unlock();
        maybe_prune(std::chrono::steady_clock::now());
        lock.lock();
    }
}

void Ledger::write_batch(std::deque<Row>& batch) {
    auto drop_all = [&] {
        std::lock_guard lock(mutex_);
        dropped_ += batch.size();
    };
    if (!db_->db) return drop_all();
    sqlite3* db = db_->db;
    sqlite3_stmt* st = db_->insert;
    if (db_->exec("BEGIN IMMEDIATE") != SQLITE_OK) {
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
    auto opt_int = [&](int i, const std::optional<std::uint64_t>& v) {
        if (v)
            sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(*v));
        else
            sqlite3_bind_null(st, i);
    };
    bool ok = true;
    for (const Row& r : batch) {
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
        const int rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) {
            ok = false;
            break;
        }
    }
    sqlite3_clear_bindings(st);
    if (!ok || db_->exec("COMMIT") != SQLITE_OK) {
        warn_once(sqlite3_errmsg(db));
        db_->exec("ROLLBACK");
        return drop_all();
    }
    std::lock_guard lock(mutex_);
    written_ += batch.size();
    // A file that works again is worth a new warning when it next fails.
    warned_ = false;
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
    const std::string sql = fmt::format("DELETE FROM requests WHERE time_ms < {}", cutoff);
    if (db_->exec(sql.c_str()) != SQLITE_OK) warn_once(db_->message());
}

}  // namespace tollmark::usage
