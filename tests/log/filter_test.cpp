#include "log/filter.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tollmark::log {
namespace {

constexpr Level kLevels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};

struct Probe {
    Level level;
    const char* target;
    bool shown;
};

struct FilterCase {
    const char* text;
    std::vector<Probe> probes;
};

TEST(ParseFilter, DirectiveLists) {
    const std::vector<FilterCase> cases = {
        {"debug",
         {{Level::Debug, "tollmark::server", true},
          {Level::Debug, "hyper", true},
          {Level::Trace, "tollmark", false}}},
        {"warn,tollmark=debug",
         {{Level::Warn, "hyper::proto", true},
          {Level::Info, "hyper::proto", false},
          {Level::Debug, "tollmark::server", true},
          {Level::Debug, "tollmark", true},
          {Level::Trace, "tollmark", false}}},
        {"INFO", {{Level::Info, "tollmark", true}, {Level::Debug, "tollmark", false}}},
        {"wArN", {{Level::Warn, "x", true}, {Level::Info, "x", false}}},
        // A bare word that is not a level names a target, at every level; nothing else shows.
        {"verbose",
         {{Level::Error, "tollmark", false},
          {Level::Info, "tollmark::server", false},
          {Level::Trace, "verbose", true},
          {Level::Trace, "verbose::inner", true}}},
        // Only the named target, and no default for the rest.
        {"tollmark::server=warn",
         {{Level::Warn, "tollmark::server", true},
          {Level::Info, "tollmark::server", false},
          {Level::Error, "tollmark", false},
          {Level::Error, "tollmark::llm", false}}},
        // The longest matching target decides, whatever the order of the directives.
        {"info,tollmark=debug,tollmark::server=warn,tollmark::server::probe=trace",
         {{Level::Trace, "tollmark::server::probe", true},
          {Level::Info, "tollmark::server", false},
          {Level::Info, "tollmark::server::sse", false},
          {Level::Warn, "tollmark::server::sse", true},
          {Level::Debug, "tollmark::llm", true},
          {Level::Debug, "hyper", false},
          {Level::Info, "hyper", true}}},
        {"tollmark::server::probe=trace,tollmark::server=warn,tollmark=debug,info",
         {{Level::Trace, "tollmark::server::probe", true},
          {Level::Info, "tollmark::server", false},
          {Level::Debug, "tollmark::llm", true},
          {Level::Debug, "hyper", false}}},
        // Targets match by prefix.
        {"tollmark=debug", {{Level::Debug, "tollmarker", true}, {Level::Debug, "toll", false}}},
        {"tollmark=off,info", {{Level::Error, "tollmark::server", false}, {Level::Info, "other", true}}},
        {"off", {{Level::Error, "tollmark", false}}},
        // Level names in any case after '='; targets as written.
        {"tollmark=DeBuG", {{Level::Debug, "tollmark", true}, {Level::Debug, "Tollmark", false}}},
        // The later of two directives for one target or for the default wins.
        {"tollmark=debug,tollmark=error",
         {{Level::Warn, "tollmark", false}, {Level::Error, "tollmark", true}}},
        {"debug,error", {{Level::Warn, "x", false}, {Level::Error, "x", true}}},
        // Blanks around directives and empty directives are skipped.
        {" warn , tollmark=debug ", {{Level::Debug, "tollmark", true}, {Level::Info, "x", false}}},
        {",,debug,,", {{Level::Debug, "x", true}, {Level::Trace, "x", false}}},
        // No directive at all: errors still show; only "off" hides them.
        {"", {{Level::Error, "tollmark", true}, {Level::Warn, "tollmark", false}}},
        {" , ,", {{Level::Error, "tollmark", true}, {Level::Warn, "tollmark", false}}},
        // A span-scoped directive is valid; our events have no spans, so it selects nothing.
        {"tollmark[request]=trace,info",
         {{Level::Trace, "tollmark", false}, {Level::Info, "tollmark", true}}},
        {"tollmark[request{id=1}]=trace", {{Level::Error, "tollmark", false}}},
    };
    for (const FilterCase& c : cases) {
        auto filter = parse_filter(c.text);
        ASSERT_TRUE(filter.has_value()) << '"' << c.text << '"';
        for (const Probe& p : c.probes) {
            EXPECT_EQ(filter->enabled(p.level, p.target), p.shown)
                << '"' << c.text << "\" level " << static_cast<int>(p.level) << " target " << p.target;
        }
    }
}

TEST(ParseFilter, TextsThatDoNotParseFallBackToInfo) {
    for (const char* text : {"[",
                             "{",
                             "]",
                             "}",
                             "tollmark[",
                             "tollmark[span",
                             "tollmark]",
                             "tollmark[a{b]=debug",
                             "tollmark[a]]",
                             "x}=debug",
                             "warn,[",
                             "tollmark=notalevel",
                             "tollmark=",
                             "a=b=c",
                             "=debug",
                             "tollmark debug",
                             "tollmark = debug",
                             "toll mark",
                             "tollmark=debug x",
                             "tollmark!",
                             "tollmärk",
                             "tollmark\n=debug"}) {
        EXPECT_FALSE(parse_filter(text).has_value()) << '"' << text << '"';
        const Filter f = filter_or_info(text);
        EXPECT_TRUE(f.enabled(Level::Info, "tollmark")) << text;
        EXPECT_TRUE(f.enabled(Level::Info, "anything")) << text;
        EXPECT_FALSE(f.enabled(Level::Debug, "tollmark")) << text;
    }
}

TEST(ParseFilter, MostVerboseLevelCoversEveryDirective) {
    struct Case {
        const char* text;
        Level most_verbose;
    };
    for (const Case& c : std::vector<Case>{{"info", Level::Info},
                                           {"warn,tollmark=trace", Level::Trace},
                                           {"error,tollmark=warn", Level::Warn},
                                           {"verbose", Level::Trace},
                                           {"off", Level::Off},
                                           {"", Level::Error}}) {
        auto f = parse_filter(c.text);
        ASSERT_TRUE(f.has_value()) << c.text;
        EXPECT_EQ(f->most_verbose(), c.most_verbose) << c.text;
    }
    // The common single-level filter keeps no directives to walk.
    EXPECT_TRUE(parse_filter("info")->directives().empty());
}

TEST(ParseFilter, OffIsNeverAnEventLevel) {
    auto f = parse_filter("trace");
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->enabled(Level::Off, "tollmark"));
}

TEST(ParseLevel, NamesInAnyCase) {
    EXPECT_EQ(parse_level("trace"), Level::Trace);
    EXPECT_EQ(parse_level("DEBUG"), Level::Debug);
    EXPECT_EQ(parse_level("Info"), Level::Info);
    EXPECT_EQ(parse_level("wARN"), Level::Warn);
    EXPECT_EQ(parse_level("ERROR"), Level::Error);
    EXPECT_EQ(parse_level("OFF"), Level::Off);
    for (const char* bad : {"", "warning", "inf", "infoo", " info", "3"})
        EXPECT_FALSE(parse_level(bad)) << bad;
}

// Random texts over the characters the grammar cares about: parsing never fails loudly, and a
// filter that lets a level through lets every more severe level through too.
TEST(ParseFilter, RandomTextsParseSafelyAndFiltersAreMonotonic) {
    const std::string alphabet = "abt:=,[]{} _.-EDIWROFNLGUCrewindfoa";
    const std::vector<std::string> targets = {"", "a", "ab", "a:b", "tollmark", "t", "x"};
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<std::size_t> len(0, 24), pick(0, alphabet.size() - 1);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (std::size_t n = len(rng); n > 0; --n) text += alphabet[pick(rng)];
        auto f = parse_filter(text);
        if (!f) continue;
        ++parsed;
        for (const std::string& t : targets) {
            for (std::size_t l = 0; l + 1 < std::size(kLevels); ++l) {
                if (f->enabled(kLevels[l], t)) {
                    ASSERT_TRUE(f->enabled(kLevels[l + 1], t)) << '"' << text << "\" target " << t;
                }
                if (f->enabled(kLevels[l], t)) {
                    ASSERT_GE(kLevels[l], f->most_verbose()) << '"' << text << '"';
                }
            }
        }
    }
    EXPECT_GT(parsed, 100);  // the alphabet does produce valid filters, so the property was exercised
}

}  // namespace
}  // namespace tollmark::log
