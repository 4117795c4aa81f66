// Entry point: command line, configuration, logging, server. Every start-up failure ends in
// one "Error: " line on standard error and exit status 1; bad options exit with status 2.
// With --check the sequence stops after the configuration: a report, and status 0 or 1.
// SIGINT and SIGTERM drain the server and exit 0 (a second one exits at once with 128 plus
// its number); SIGHUP reloads the configuration file start-up read.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/price_list.hpp"
#include "accounting/prices.hpp"
#include "app/app.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "main/cli.hpp"
#include "usage/report.hpp"
#include "version.hpp"

namespace {

constexpr auto kTarget = "tollmark";

int fail(const std::string& debug) {
    std::fprintf(stderr, "Error: %s\n", debug.c_str());
    return 1;
}

// --check: the configuration as start-up would load it, reported instead of served. Nothing
// is bound and logging is not set up, so the only output is what is printed here.
int check(const tollmark::Args& args) {
    std::string source;
    auto config = tollmark::Config::load(args.config, nullptr, &source);
    if (!config) return fail(config.error().debug());
    // Start-up refuses a bind address that does not parse before it binds anything; a file
    // with one is not valid.
    if (auto addr = tollmark::bind_address(config->server); !addr) return fail(addr.error().debug());

    // A fallback file is named together with the path that was not there, so that a mistyped
    // --config cannot pass for a checked file.
    std::string line = "Configuration file " + tollmark::debug_quote(source) + " is valid";
    if (source != args.config) line += " (" + tollmark::debug_quote(args.config) + " was not found)";
    std::printf("%s\n", line.c_str());
    for (std::string_view key : tollmark::inert_keys_changed(*config)) {
        std::printf("note: %.*s is set but this version does not use it\n", static_cast<int>(key.size()),
                    key.data());
    }
    return 0;
}

// `tollmark usage`: the ledger named by --ledger, else by the configuration, else the default
// place; read-only, so it works while the proxy runs.
int usage_report(const tollmark::Args& args) {
    const tollmark::UsageArgs& u = *args.usage;
    std::string path;
    if (u.ledger) {
        path = *u.ledger;
    } else {
        auto config = tollmark::Config::load(args.config);
        if (config && !config->usage.ledger_enabled) {
            std::fprintf(
                stderr, "Error: the usage ledger is turned off in the configuration (usage.ledger: false)\n");
            return 1;
        }
        path = config && config->usage.ledger ? *config->usage.ledger : tollmark::usage::default_path();
    }
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto report = tollmark::usage::read_report(path, *tollmark::usage::parse_since(u.since, now_ms), u.by);
    if (!report) {
        std::fprintf(stderr, "Error: %s\n", report.error().c_str());
        return 1;
    }
    const std::string text =
        u.json ? tollmark::usage::format_json(*report, u.by) : tollmark::usage::format_table(*report, u.by);
    std::fputs(text.c_str(), stdout);
    return 0;
}

// `tollmark prices`: the configuration's pricing section ahead of the shipped table. With no
// configuration file anywhere, the shipped table alone; a file that does not load is an error,
// since listing prices without its entries would mislead.
int prices_report(const tollmark::Args& args) {
    std::string source;
    auto config = tollmark::Config::load(args.config, nullptr, &source);
    std::optional<std::string> file;
    std::vector<tollmark::PricingEntry> pricing;
    if (config) {
        file = source;
        pricing = config->pricing;
    } else if (config.error().kind() == tollmark::ConfigError::Kind::NotFound) {
        std::fprintf(stderr, "note: no configuration file found; only the shipped prices are listed\n");
    } else {
        return fail(config.error().debug());
    }
    auto table = tollmark::accounting::PriceTable::build(pricing, tollmark::accounting::shipped_prices());
    if (!table) return fail(table.error());
    const std::string text = args.prices->json ? tollmark::accounting::format_price_json(*table, file)
                                               : tollmark::accounting::format_price_list(*table, source);
    std::fputs(text.c_str(), stdout);
    return 0;
}

int run(int argc, char** argv) {
    auto args = tollmark::parse_args(argc, argv);
    if (!args) {
        std::fputs(args.error().out.c_str(), stdout);
        std::fputs(args.error().err.c_str(), stderr);
        return args.error().status;
    }
    if (args->check) return check(*args);
    if (args->usage) return usage_report(*args);
    if (args->prices) return prices_report(*args);

    std::vector<std::string> notes;
    std::string source;
    auto config = tollmark::Config::load(args->config, &notes, &source);
    if (!config) return fail(config.error().debug());

    tollmark::log::Options opts;
    opts.filter = args->log_level.value_or(config->logging.level);
    opts.file = config->logging.file;
    opts.color = tollmark::log::console_color(STDOUT_FILENO);
    auto writer = tollmark::log::setup(opts);
    if (!writer) {
        std::fprintf(stderr, "initializing rolling file appender failed: %s\n", writer.error().c_str());
        return 1;
    }
    // The loader ran before logging existed; its notes are shown now.
    for (const auto& n : notes) TM_INFO("tollmark::config", "{}", n);

    TM_INFO(kTarget, "Starting TOLLMARK v{}", tollmark::kVersion);
    TM_INFO(kTarget, "Configuration loaded from: {}", tollmark::debug_quote(args->config));

    auto server = tollmark::Server::create(std::move(*config));
    if (!server) {
        writer->reset();
        return fail(server.error().debug());
    }
    // A reload reads the file start-up settled on, fallback or not.
    server->handle_signals({source, args->log_level});
    auto result = server->run();
    // Serving is over and nothing more is recorded: what the process owns is flushed here,
    // the usage ledger first (its warnings still reach the log), then the log file.
    if (const auto& ledger = server->state().ledger) ledger->flush();
    writer->reset();
    if (!result) return fail(result.error().debug());
    return result->forced_by != 0 ? 128 + result->forced_by : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed stdout pipe or client socket is an error to handle, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    // A reload asked for before the server can take it (or after it has stopped) is not a
    // reason to die either. While serving, the server takes SIGHUP itself.
    std::signal(SIGHUP, SIG_IGN);
    // Every large request allocates and frees a few blocks of its body's size. With glibc's
    // defaults the freed top of the heap goes back to the kernel and the next request faults
    // the pages in again: a third of the CPU time of a 150 KB request at 32 clients. Keep up
    // to 8 MiB of free heap per arena, and blocks under 1 MiB on the heap.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    // Every relayed stream holds two sockets; the usual soft limit of 1024 descriptors would
    // cap the proxy near 500 concurrent streams.
    if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
