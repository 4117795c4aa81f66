// The dashboard's ledger reads on a large generated ledger.
//
//   ledger_queries generate PATH ROWS [DAYS]   a ledger of ROWS rows over DAYS days (default 30),
//                                              written as the schema before roll-ups and then
//                                              opened, so that the roll-ups are built as an
//                                              existing ledger gains them (timed)
//   ledger_queries query PATH [REPEATS]        each document the dashboard reads, REPEATS times
//                                              (default 50): median, 99th percentile and most
#include <sqlite3.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "usage/ledger.hpp"
#include "usage/report.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// This thread's processor time: what a read costs, whatever else the machine is doing.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool check(int rc, sqlite3* db, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE) return true;
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    return false;
}

int generate(const std::string& path, std::size_t rows, int days) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
    const char* schema =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE requests (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, route TEXT NOT NULL,"
        " requested_model TEXT NOT NULL, answering_model TEXT NOT NULL, upstream TEXT NOT NULL, profile TEXT,"
        " streamed INTEGER NOT NULL, status INTEGER NOT NULL, prompt_tokens INTEGER, completion_tokens "
        "INTEGER,"
        " ttfb_ms REAL, total_ms REAL NOT NULL, bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, error "
        "TEXT,"
        " endpoint TEXT NOT NULL DEFAULT 'chat');"
        "CREATE INDEX requests_time ON requests(time_ms);"
        "PRAGMA user_version=2; BEGIN;";
    if (!check(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), db, "schema")) return 1;
    sqlite3_stmt* st = nullptr;
    if (!check(sqlite3_prepare_v2(
                   db,
                   "INSERT INTO requests (time_ms, route, requested_model, answering_model, upstream,"
                   " profile, streamed, status, prompt_tokens, completion_tokens, ttfb_ms, total_ms,"
                   " bytes_in, bytes_out, error) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10,"
                   " ?11, 1200, 900, ?12)",
                   -1, &st, nullptr),
               db, "insert"))
        return 1;
    std::mt19937_64 rng(42);
    const char* routes[] = {"remote", "remote", "remote", "local", "fast-local", "bypass", "fallback"};
    const char* upstreams[] = {"default", "openai", "anthropic", "mistral"};
    const char* profiles[] = {"team", "ci", "bot"};
    std::vector<std::string> models;
    for (int i = 0; i < 40; ++i) models.push_back("model-" + std::to_string(i));
    std::lognormal_distribution<double> times(6.0, 1.2);
    const std::int64_t now = now_ms();
    const std::int64_t span = static_cast<std::int64_t>(days) * kDay;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < rows; ++i) {
        // In time order, as a ledger grows.
        const std::int64_t t =
            now - span +
            static_cast<std::int64_t>(static_cast<double>(span) * (static_cast<double>(i) + 0.5) /
                                      static_cast<double>(rows));
        const char* route = routes[rng() % 7];
        const bool local = route[0] == 'l' || route[0] == 'f';
        sqlite3_bind_int64(st, 1, t);
        sqlite3_bind_text(st, 2, route, -1, SQLITE_STATIC);
        const std::string& model = models[std::min<std::size_t>(rng() % 40, rng() % 40)];
        sqlite3_bind_text(st, 3, model.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, local ? "local" : upstreams[rng() % 4], -1, SQLITE_STATIC);
        if (rng() % 3 == 0)
            sqlite3_bind_text(st, 5, profiles[rng() % 3], -1, SQLITE_STATIC);
        else
            sqlite3_bind_null(st, 5);
        sqlite3_bind_int(st, 6, static_cast<int>(rng() % 2));
        sqlite3_bind_int(st, 7, rng() % 50 == 0 ? 502 : 200);
        sqlite3_bind_int64(st, 8, static_cast<sqlite3_int64>(rng() % 8000));
        sqlite3_bind_int64(st, 9, static_cast<sqlite3_int64>(rng() % 1500));
        const double total = times(rng);
        sqlite3_bind_double(st, 10, total / 5);
        sqlite3_bind_double(st, 11, total);
        if (rng() % 100 == 0)
            sqlite3_bind_text(st, 12, "upstream", -1, SQLITE_STATIC);
        else
            sqlite3_bind_null(st, 12);
        if (!check(sqlite3_step(st), db, "insert")) return 1;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (!check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit")) return 1;
    sqlite3_close(db);
    std::printf("rows written: %zu over %d days in %.0f ms\n", rows, days, ms_since(start));

    const auto open_start = Clock::now();
    {
        tollmark::usage::Ledger ledger({.path = path, .retention_days = 0});
        if (!ledger.usable()) {
            std::fprintf(stderr, "the ledger could not be opened\n");
            return 1;
        }
    }
    std::printf("first open, roll-ups built from the rows: %.0f ms\n", ms_since(open_start));
    std::printf("file: %.1f MiB\n", static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));
    return 0;
}

int query(const std::string& path, int repeats) {
    tollmark::usage::ReadConnection db(path);
    const std::int64_t now = now_ms();
    struct Doc {
        const char* name;
        std::function<std::expected<std::string, std::string>()> run;
    };
    const Doc docs[] = {
        {"summary since=7d", [&] { return tollmark::usage::summary_json(db, now, now - 7 * kDay); }},
        {"summary since=30d", [&] { return tollmark::usage::summary_json(db, now, now - 30 * kDay - 1234); }},
        {"series day/model/tokens 30d",
         [&] { return tollmark::usage::series_json(db, now, now - 30 * kDay, "day", "model", "tokens"); }},
        {"series hour/route/requests 24h",
         [&] { return tollmark::usage::series_json(db, now, now - kDay, "hour", "route", "requests"); }},
        {"recent limit=50", [&] { return tollmark::usage::recent_json(db, 50); }},
    };
    std::printf("%-32s %10s %10s %10s %13s %10s\n", "document", "median ms", "p99 ms", "max ms",
                "median cpu ms", "bytes");
    for (const auto& d : docs) {
        std::vector<double> took;
        std::vector<double> cpu;
        std::size_t bytes = 0;
        for (int i = 0; i < repeats; ++i) {
            const auto t = Clock::now();
            const double c = cpu_ms();
            auto r = d.run();
            took.push_back(ms_since(t));
            cpu.push_back(cpu_ms() - c);
            if (!r) {
                std::fprintf(stderr, "%s: %s\n", d.name, r.error().c_str());
                return 1;
            }
            bytes = r->size();
        }
        std::ranges::sort(took);
        std::ranges::sort(cpu);
        const auto at = [&](double q) {
            return took[std::min(took.size() - 1,
                                 static_cast<std::size_t>(q * static_cast<double>(took.size())))];
        };
        std::printf("%-32s %10.2f %10.2f %10.2f %13.2f %10zu\n", d.name, at(0.5), at(0.99), took.back(),
                    cpu[cpu.size() / 2], bytes);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "generate" && argc >= 4) {
        return generate(argv[2], std::strtoull(argv[3], nullptr, 10), argc > 4 ? std::atoi(argv[4]) : 30);
    }
    if (cmd == "query" && argc >= 3) return query(argv[2], argc > 3 ? std::atoi(argv[3]) : 50);
    std::fprintf(stderr, "usage: ledger_queries generate PATH ROWS [DAYS] | query PATH [REPEATS]\n");
    return 2;
}
