// The command line: where the configuration is, optionally a log filter that replaces the
// configured one, and whether to only check the configuration. Parsing never prints or exits;
// the entry point does both with what comes back.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace tollmark {

// `tollmark usage`: a report of the usage ledger.
struct UsageArgs {
    std::string since = "7d";  // "24h", "7d", "30d" or a UTC date
    std::string by = "model";  // day, model, route, upstream or profile
    bool json = false;
    std::optional<std::string> ledger;  // else the configuration's, else the default place
};

// `tollmark prices`: the effective price table.
struct PricesArgs {
    bool json = false;
};

struct Args {
    std::string config = "tollmark.yaml";
    std::optional<std::string> log_level;  // any text: a filter that does not parse means "info"
    // --check: load and validate the configuration, report, and exit without serving.
    bool check = false;
    std::optional<UsageArgs> usage;    // the `usage` command instead of the server
    std::optional<PricesArgs> prices;  // the `prices` command instead of the server
};

// The process ends with `status` after `out` goes to stdout and `err` to stderr: 0 for --help
// and --version, 2 for a bad command line.
struct CliExit {
    int status;
    std::string out;
    std::string err;
};

std::expected<Args, CliExit> parse_args(int argc, const char* const* argv);

}  // namespace tollmark
