#include "main/cli.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "usage/report.hpp"
#include "version.hpp"

namespace tollmark {

namespace {

constexpr const char* kName = "tollmark";
constexpr const char* kAbout =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";
constexpr int kUsageStatus = 2;

CliExit usage_error(const CLI::App& app, std::string_view message, const std::string& name = kName) {
    CLI::Formatter formatter;
    std::string err = "error: ";
    err += message;
    err += "\n\n";
    err += formatter.make_usage(&app, name);
    err += "\nRun with --help for more information.\n";
    return CliExit{kUsageStatus, {}, std::move(err)};
}

// An option of ours in any spelling the parser accepts ("-c", "--config", "--config=x", "-cx"),
// or the end-of-options marker.
bool is_own_option(std::string_view w) {
    if (w == "--") return true;  // the end of options, never a value
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-')
        return std::string_view("clhV").find(w[1]) != std::string_view::npos;
    for (std::string_view name : {"--config", "--log-level", "--check", "--help", "--version"}) {
        if (w.starts_with(name) && (w.size() == name.size() || w[name.size()] == '=')) return true;
    }
    return false;
}

// The options every report command has: --json, and -c naming the configuration it reads.
void add_report_options(CLI::App& app, bool& json, std::string& config, const std::string& config_help) {
    app.add_flag("--json", json, "Print JSON instead of a table")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    app.add_option("-c,--config", config, config_help)
        ->type_name("CONFIG")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Parses a report command's words; its help or a usage error as the exit, if any.
std::optional<CliExit> parse_report(CLI::App& app, std::vector<std::string> words) {
    std::reverse(words.begin(), words.end());
    try {
        app.parse(std::move(words));
    } catch (const CLI::CallForHelp&) {
        return CliExit{0, app.help(), {}};
    } catch (const CLI::Error& e) {
        return usage_error(app, e.what(), app.get_name());
    }
    return std::nullopt;
}

// `tollmark usage [options]`: its own small parser, so that the server's options keep their
// careful handling untouched.
std::expected<Args, CliExit> parse_usage(std::vector<std::string> words) {
    Args args;
    UsageArgs u;
    std::string ledger;
    CLI::App app{"Report the requests kept in the usage ledger", std::string(kName) + " usage"};
    app.set_help_flag("-h,--help", "Print help");
    app.add_option("--since", u.since, "Span of time: 24h, 7d, 30d or a UTC date such as 2026-12-01")
        ->type_name("SPAN")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("--by", u.by, "Group by day, model, route, upstream or profile")
        ->type_name("GROUP")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    CLI::Option* ledger_opt = app.add_option("--ledger", ledger, "Ledger file (default: the configuration's)")
                                  ->type_name("PATH")
                                  ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    add_report_options(app, u.json, args.config, "Configuration file that names the ledger");
    if (auto exit = parse_report(app, std::move(words))) return std::unexpected(std::move(*exit));
    if (!usage::parse_since(u.since, 0)) {
        return std::unexpected(usage_error(
            app, "--since: expected 24h, 7d, 30d or a date such as 2026-12-01, got `" + u.since + "`",
            app.get_name()));
    }
    if (!usage::is_grouping(u.by)) {
        return std::unexpected(
            usage_error(app, "--by: expected day, model, route, upstream or profile, got `" + u.by + "`",
                        app.get_name()));
    }
    if (ledger_opt->count() > 0) u.ledger = std::move(ledger);
    args.usage = std::move(u);
    return args;
}

// `tollmark prices [options]`, parsed like `usage`.
std::expected<Args, CliExit> parse_prices(std::vector<std::string> words) {
    Args args;
    PricesArgs p;
    CLI::App app{"List the prices that costs are computed with: the configuration's and the shipped ones",
                 std::string(kName) + " prices"};
    app.set_help_flag("-h,--help", "Print help");
    add_report_options(app, p.json, args.config, "Configuration file whose pricing section is listed");
    if (auto exit = parse_report(app, std::move(words))) return std::unexpected(std::move(*exit));
    args.prices = p;
    return args;
}

}  // namespace

std::expected<Args, CliExit> parse_args(int argc, const char* const* argv) {
    if (argv != nullptr && argc > 1 && argv[1] != nullptr && std::string_view(argv[1]) == "usage") {
        std::vector<std::string> rest;
        for (int i = 2; i < argc && argv[i] != nullptr; ++i) rest.emplace_back(argv[i]);
        return parse_usage(std::move(rest));
    }
    if (argv != nullptr && argc > 1 && argv[1] != nullptr && std::string_view(argv[1]) == "prices") {
        std::vector<std::string> rest;
        for (int i = 2; i < argc && argv[i] != nullptr; ++i) rest.emplace_back(argv[i]);
        return parse_prices(std::move(rest));
    }
    Args args;
    std::string log_level;

    CLI::App app{kAbout, kName};
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kName) + " " + std::string(kVersion), "Print version");
    app.add_option("-c,--config", args.config, "Configuration file path")
        ->type_name("CONFIG")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    CLI::Option* level_opt =
        app.add_option("-l,--log-level", log_level, "Log level (trace, debug, info, warn, error)")
            ->type_name("LOG_LEVEL")
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // No "--check=false": a flag that can be written to mean its opposite only misleads.
    app.add_flag("--check", args.check, "Validate the configuration and exit")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();

    // The program name is ours, not argv[0].
    std::vector<std::string> words;
    if (argv != nullptr) {
        for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
            std::string_view w = argv[i];
            // "-c=FILE" means FILE, as "--config=FILE" does, not "=FILE".
            if (w.size() >= 3 && w[0] == '-' && (w[1] == 'c' || w[1] == 'l') && w[2] == '=') {
                words.push_back((w[1] == 'c' ? "--config=" : "--log-level=") + std::string(w.substr(3)));
            } else {
                words.emplace_back(w);
            }
        }
    }
    // The parser would take "-c --help" as a file named "--help"; an option word where a value
    // belongs means the value is missing.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string& w = words[i];
        const char* missing = (w == "-c" || w == "--config") ? "--config: 1 required CONFIG missing"
                              : (w == "-l" || w == "--log-level")
                                  ? "--log-level: 1 required LOG_LEVEL missing"
                                  : nullptr;
        if (missing == nullptr) continue;
        if (is_own_option(words[i + 1])) return std::unexpected(usage_error(app, missing));
        ++i;  // the value itself is never an option
    }
    // Words are taken in order: an unknown or repeated option before -h or -V is the error the
    // command line gets, so the parser only sees the words up to the first such mistake.
    {
        bool seen_config = false;
        bool seen_level = false;
        bool seen_check = false;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (w == "--") break;
            const bool short_opt = w.size() >= 2 && w[0] == '-' && w[1] != '-';
            if (short_opt && (w[1] == 'h' || w[1] == 'V')) break;
            if (w == "--help" || w == "--version") break;
            bool* seen = nullptr;
            bool takes_next = false;
            if (w == "-c" || w == "--config") {
                seen = &seen_config;
                takes_next = true;
            } else if (w == "-l" || w == "--log-level") {
                seen = &seen_level;
                takes_next = true;
            } else if (w.starts_with("--config=") || (short_opt && w[1] == 'c')) {
                seen = &seen_config;
            } else if (w.starts_with("--log-level=") || (short_opt && w[1] == 'l')) {
                seen = &seen_level;
            } else if (w == "--check" || w.starts_with("--check=")) {
                seen = &seen_check;
            }
            const std::size_t end = std::min(words.size(), i + (takes_next ? 2 : 1));
            if (seen == nullptr || *seen) {
                words.resize(end);
                break;
            }
            *seen = true;
            i = end - 1;
        }
    }
    std::reverse(words.begin(), words.end());  // the parser takes the words last first

    try {
        app.parse(std::move(words));
    } catch (const CLI::CallForHelp&) {
        return std::unexpected(CliExit{0, app.help(), {}});
    } catch (const CLI::CallForAllHelp&) {
        return std::unexpected(CliExit{0, app.help("", CLI::AppFormatMode::All), {}});
    } catch (const CLI::CallForVersion& e) {
        return std::unexpected(CliExit{0, std::string(e.what()) + "\n", {}});
    } catch (const CLI::Error& e) {
        return std::unexpected(usage_error(app, e.what()));
    } catch (const std::exception& e) {
        // Not expected from the parser; still a bad command line rather than a crash.
        return std::unexpected(usage_error(app, e.what()));
    }

    if (level_opt->count() > 0) args.log_level = std::move(log_level);
    return args;
}

}  // namespace tollmark
