#include "main/cli.hpp"
#include "version.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tollmark {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the parser on "tollmark <words...>".
std::expected<Args, CliExit> run(std::initializer_list<const char*> words) {
    std::vector<const char*> argv{"/usr/local/bin/tollmark"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(nullptr);
    return parse_args(static_cast<int>(argv.size() - 1), argv.data());
}

TEST(ParseArgs, DefaultsWithoutOptions) {
    auto args = run({});
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(args->config, "tollmark.yaml");
    EXPECT_FALSE(args->log_level.has_value());
    EXPECT_FALSE(args->check);
}

TEST(ParseArgs, AcceptsEverySpellingOfTheOptions) {
    struct Case {
        std::vector<const char*> words;
        std::string config;
        std::optional<std::string> log_level;
        bool check = false;
    };
    const std::vector<Case> cases = {
        {{"-c", "a.yaml"}, "a.yaml", std::nullopt},
        {{"--config", "b.yaml"}, "b.yaml", std::nullopt},
        {{"--config=c.yaml"}, "c.yaml", std::nullopt},
        {{"-cd.yaml"}, "d.yaml", std::nullopt},
        {{"-c=e.yaml"}, "e.yaml", std::nullopt},
        {{"-l", "debug"}, "tollmark.yaml", "debug"},
        {{"--log-level", "warn,tollmark=debug"}, "tollmark.yaml", "warn,tollmark=debug"},
        {{"--log-level=trace"}, "tollmark.yaml", "trace"},
        {{"-l", "debug", "-c", "x.yaml"}, "x.yaml", "debug"},
        {{"-c", "dir with space/conf.yaml"}, "dir with space/conf.yaml", std::nullopt},
        {{"--check"}, "tollmark.yaml", std::nullopt, true},
        {{"--check", "-c", "f.yaml"}, "f.yaml", std::nullopt, true},
        {{"-c", "g.yaml", "--check", "-l", "warn"}, "g.yaml", "warn", true},
        {{"--config=h.yaml", "--check"}, "h.yaml", std::nullopt, true},
        // A file may be called "check"; only the option word is the flag.
        {{"-c", "check"}, "check", std::nullopt, false},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"tollmark"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        auto args = parse_args(static_cast<int>(argv.size()), argv.data());
        ASSERT_TRUE(args.has_value()) << c.words.front() << ": " << args.error().err;
        EXPECT_EQ(args->config, c.config) << c.words.front();
        EXPECT_EQ(args->log_level, c.log_level) << c.words.front();
        EXPECT_EQ(args->check, c.check) << c.words.front();
    }
}

// Whatever follows -l becomes the filter text; the logging set-up decides what it means.
TEST(ParseArgs, LogLevelTakesArbitraryText) {
    for (const char* text :
         {"verbose", "[", "a=b=c", "-5", "--bogus", "tollmark::server=warn", "  spaced  ", "ünïcode"}) {
        auto args = run({"-l", text});
        ASSERT_TRUE(args.has_value()) << text << ": " << args.error().err;
        EXPECT_EQ(args->log_level, std::string(text));
    }
}

TEST(ParseArgs, HelpGoesToStdoutWithStatusZero) {
    for (const char* flag : {"-h", "--help"}) {
        auto r = run({flag});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, 0);
        EXPECT_EQ(r.error().err, "");
        const std::string& out = r.error().out;
        EXPECT_THAT(out,
                    StartsWith("Local LLM preprocessor - guards the boundary between workspace and remote "
                               "inference APIs\n"));
        EXPECT_THAT(out, HasSubstr("Usage: tollmark [OPTIONS]"));
        EXPECT_THAT(out, HasSubstr("-c,--config CONFIG"));
        EXPECT_THAT(out, HasSubstr("tollmark.yaml"));
        EXPECT_THAT(out, HasSubstr("Configuration file path"));
        EXPECT_THAT(out, HasSubstr("-l,--log-level LOG_LEVEL"));
        EXPECT_THAT(out, HasSubstr("Log level (trace, debug, info, warn, error)"));
        EXPECT_THAT(out, HasSubstr("-V,--version"));
        EXPECT_THAT(out, HasSubstr("--check"));
        EXPECT_THAT(out, HasSubstr("Validate the configuration and exit"));
        // The program name is fixed, whatever path the binary was started from.
        EXPECT_THAT(out, Not(HasSubstr("/usr/local/bin")));
    }
}

TEST(ParseArgs, VersionGoesToStdoutWithStatusZero) {
    for (const char* flag : {"-V", "--version"}) {
        auto r = run({flag});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, 0);
        EXPECT_EQ(r.error().out, "tollmark " + std::string(kVersion) + "\n");
        EXPECT_EQ(r.error().err, "");
    }
}

TEST(ParseArgs, BadCommandLinesExitWithStatusTwo) {
    struct Case {
        std::vector<const char*> words;
        const char* message;  // part of the parser's message
    };
    const std::vector<Case> cases = {
        {{"-c", "a.yaml", "-c", "b.yaml"}, "--config"},
        {{"--config", "a.yaml", "-c", "b.yaml"}, "--config"},
        {{"-l", "info", "--log-level", "debug"}, "--log-level"},
        {{"--config"}, "--config: 1 required CONFIG missing"},
        {{"-c"}, "--config: 1 required CONFIG missing"},
        {{"--config="}, "--config"},
        {{"-l"}, "--log-level: 1 required LOG_LEVEL missing"},
        {{"-l="}, "--log-level"},
        // An option where the value belongs: the value is missing, "--help" is not a file name.
        {{"--config", "--help"}, "--config: 1 required CONFIG missing"},
        {{"-c", "-l", "debug"}, "--config: 1 required CONFIG missing"},
        {{"-l", "--config=x"}, "--log-level: 1 required LOG_LEVEL missing"},
        {{"-c", "--"}, "--config: 1 required CONFIG missing"},
        {{"--bogus"}, "--bogus"},
        {{"-x"}, "-x"},
        {{"stray.yaml"}, "stray.yaml"},
        {{"-c", "a.yaml", "extra"}, "extra"},
        {{"--", "after-separator"}, "after-separator"},
        // Words are taken in order: a mistake before -h or -V wins over them.
        {{"--bogus", "--help"}, "--bogus"},
        {{"extra", "-V"}, "extra"},
        {{"-c", "a", "-c", "b", "-h"}, "--config"},
        {{"--check", "--check"}, "--check"},
        {{"--check", "-c", "a", "--check", "-V"}, "--check"},
        // "--check=false" would read as a check that is off; it is refused instead.
        {{"--check=false"}, "check"},
        {{"-c", "--check"}, "--config: 1 required CONFIG missing"},
        {{"-l", "--check"}, "--log-level: 1 required LOG_LEVEL missing"},
        {{"--check", "stray.yaml"}, "stray.yaml"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"tollmark"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        auto r = parse_args(static_cast<int>(argv.size()), argv.data());
        const std::string label = c.words.front() + std::string(c.words.size() > 1 ? " ..." : "");
        ASSERT_FALSE(r.has_value()) << label;
        EXPECT_EQ(r.error().status, 2) << label;
        EXPECT_EQ(r.error().out, "") << label;
        EXPECT_THAT(r.error().err, StartsWith("error: ")) << label;
        EXPECT_THAT(r.error().err, HasSubstr(c.message)) << label;
        EXPECT_THAT(r.error().err, HasSubstr("\nUsage: tollmark [OPTIONS]\n")) << label;
    }
}

// A process may be started with no argv[0] at all; nothing to parse is not a crash.
// `tollmark usage` has options of its own; the server's are not mixed in.
TEST(ParseArgs, UsageCommand) {
    auto plain = run({"usage"});
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(plain->usage.has_value());
    EXPECT_EQ(plain->usage->since, "7d");
    EXPECT_EQ(plain->usage->by, "model");
    EXPECT_FALSE(plain->usage->json);
    EXPECT_FALSE(plain->usage->ledger.has_value());

    auto full =
        run({"usage", "--since", "24h", "--by=route", "--json", "--ledger", "/tmp/u.db", "-c", "x.yaml"});
    ASSERT_TRUE(full.has_value()) << full.error().err;
    EXPECT_EQ(full->usage->since, "24h");
    EXPECT_EQ(full->usage->by, "route");
    EXPECT_TRUE(full->usage->json);
    EXPECT_EQ(full->usage->ledger, "/tmp/u.db");
    EXPECT_EQ(full->config, "x.yaml");
    EXPECT_FALSE(run({"--check"})->usage.has_value());

    struct Bad {
        std::vector<const char*> words;
        std::string says;
    };
    const std::vector<Bad> bad = {
        {{"usage", "--since", "yesterday"}, "--since: expected 24h, 7d, 30d or a date"},
        {{"usage", "--by", "color"}, "--by: expected day, model, route, upstream or profile"},
        {{"usage", "--check"}, "--check"},
        {{"usage", "--json", "--json"}, "--json"},
        {{"usage", "extra"}, "extra"},
    };
    for (const auto& b : bad) {
        std::vector<const char*> argv{"tollmark"};
        argv.insert(argv.end(), b.words.begin(), b.words.end());
        argv.push_back(nullptr);
        auto r = parse_args(static_cast<int>(argv.size() - 1), argv.data());
        ASSERT_FALSE(r.has_value()) << b.says;
        EXPECT_EQ(r.error().status, 2);
        EXPECT_THAT(r.error().err, HasSubstr(b.says));
    }
    auto help = run({"usage", "--help"});
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(help.error().status, 0);
    EXPECT_THAT(help.error().out, HasSubstr("--since"));
}

TEST(ParseArgs, PricesCommand) {
    auto plain = run({"prices"});
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(plain->prices.has_value());
    EXPECT_FALSE(plain->prices->json);
    EXPECT_FALSE(plain->usage.has_value());
    EXPECT_EQ(plain->config, "tollmark.yaml");

    auto full = run({"prices", "--json", "-c", "x.yaml"});
    ASSERT_TRUE(full.has_value()) << full.error().err;
    EXPECT_TRUE(full->prices->json);
    EXPECT_EQ(full->config, "x.yaml");
    EXPECT_FALSE(run({"--check"})->prices.has_value());

    for (const auto& [words, says] : std::vector<std::pair<std::vector<const char*>, std::string>>{
             {{"prices", "--json", "--json"}, "--json"},
             {{"prices", "--since", "7d"}, "--since"},
             {{"prices", "gpt-5"}, "gpt-5"},
             {{"prices", "-c"}, "--config"},
         }) {
        std::vector<const char*> argv{"tollmark"};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.push_back(nullptr);
        auto r = parse_args(static_cast<int>(argv.size() - 1), argv.data());
        ASSERT_FALSE(r.has_value()) << says;
        EXPECT_EQ(r.error().status, 2);
        EXPECT_THAT(r.error().err, HasSubstr(says));
        EXPECT_THAT(r.error().err, HasSubstr("tollmark prices"));
    }
    auto help = run({"prices", "--help"});
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(help.error().status, 0);
    EXPECT_THAT(help.error().out, HasSubstr("--json"));
}

TEST(ParseArgs, EmptyOrMissingArgumentVector) {
    const char* none[] = {nullptr};
    for (int argc : {0, 1}) {
        auto args = parse_args(argc, none);
        ASSERT_TRUE(args.has_value());
        EXPECT_EQ(args->config, "tollmark.yaml");
    }
    auto args = parse_args(0, nullptr);
    ASSERT_TRUE(args.has_value());
}

}  // namespace
}  // namespace tollmark
