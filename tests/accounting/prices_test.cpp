#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "accounting/price_list.hpp"
#include "accounting/prices.hpp"

namespace tollmark::accounting {
namespace {

using ::testing::HasSubstr;

const char* const kHeader =
    "model\tprovider\tinput\tcached_input\tcache_write\toutput\tdate\tsource\tvia\tnote\n";

std::vector<PriceEntry> table_of(const std::string& rows) {
    auto t = parse_price_table(std::string(kHeader) + rows);
    EXPECT_TRUE(t.has_value()) << t.error();
    return t ? *t : std::vector<PriceEntry>{};
}

PricingEntry configured(std::string model, std::optional<std::string> upstream, double input) {
    return PricingEntry{
        .model = std::move(model), .upstream = std::move(upstream), .input = input, .output = 1};
}

// Each case names the entry that must win by its input price, or 0 for "unpriced".
TEST(PriceTable, MostSpecificEntryWins) {
    const auto shipped = table_of(
        "gpt-5\tP\t1.25\t0.125\t\t10\t2026-11-05\thttps://p.example/pricing\t\t\n"
        "gpt-5-mini\tP\t0.25\t\t\t2\t2026-11-05\thttps://p.example/pricing\t\t\n"
        "claude-sonnet-4-5\tA\t3\t0.30\t3.75\t15\t2026-12-18\thttps://a.example/pricing\t\t\n"
        "both*\tP\t31\t\t\t1\t2026-11-05\thttps://p.example/pricing\t\t\n");
    const std::vector<PricingEntry> config = {
        configured("gpt-5*", std::nullopt, 11),      configured("gpt-5-n*", std::nullopt, 12),
        configured("gpt-5-mini", "azure", 13),       configured("*", "local-box", 14),
        configured("my-*", std::nullopt, 15),        configured("my-model", std::nullopt, 16),
        configured("abc*", std::nullopt, 17),        configured("*xyz", std::nullopt, 18),
        configured("*-preview-*", std::nullopt, 19), configured("my-model-2026*", std::nullopt, 20),
        configured("zed*", std::nullopt, 21),        configured("zed", std::nullopt, 22),
    };
    auto table = PriceTable::build(config, shipped);
    ASSERT_TRUE(table.has_value()) << table.error();
    struct Case {
        const char* model;
        const char* upstream;
        double input;
    };
    const Case cases[] = {
        {"claude-sonnet-4-5", "", 3},           // shipped, exact
        {"claude-sonnet-4-5-20250929", "", 3},  // a dated snapshot of a shipped name
        {"claude-sonnet-4-5-2025-09-29", "anthropic", 3},
        {"claude-sonnet-4-5-2025", "", 0},  // not a date: unpriced
        {"claude-sonnet-4-5x", "", 0},
        {"gpt-5", "", 11},                // configured pattern over shipped exact
        {"gpt-5-nano", "", 12},           // the longer pattern
        {"gpt-5-mini", "azure", 13},      // for this upstream
        {"gpt-5-mini", "elsewhere", 11},  // the upstream entry does not apply
        {"gpt-5", "local-box", 14},       // an upstream's own '*' over a global name
        {"my-model", "", 16},             // exact over an earlier pattern
        {"my-model-2025-01-01", "", 16},  // snapshot over a shorter pattern
        {"my-model-2026-01-01", "", 20},  // a longer pattern over a snapshot
        {"zed-20260101", "", 22},         // snapshot over an equally long, earlier pattern
        {"zed-x", "", 21},
        {"my-other", "", 15},
        {"abcxyz", "", 17},  // equal patterns: the earlier
        {"xyz", "", 18},
        {"model-preview-2", "", 19},  // a '*' at both ends
        {"both", "", 31},             // a shipped pattern matches its bare prefix
        {"GPT-5", "", 0},             // names are case-sensitive
        {"unknown", "", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        const PriceEntry* e = table->resolve(c.model, c.upstream);
        if (c.input == 0) {
            EXPECT_EQ(e, nullptr) << c.model << " @ " << c.upstream << " resolved to " << e->model;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.model << " @ " << c.upstream;
        EXPECT_EQ(e->price.input, price_from_usd(c.input))
            << c.model << " @ " << c.upstream << " -> " << e->model;
    }
}

TEST(PriceTable, ConfiguredPricesAreExactAndOverrideTheirShippedLine) {
    const auto shipped = table_of(
        "gpt-5\tP\t1.25\t0.125\t\t10\t2026-11-05\thttps://p.example/pricing\t\t\n"
        "o3\tP\t2\t0.5\t\t8\t2026-11-05\thttps://p.example/pricing\t\t\n");
    const std::vector<PricingEntry> config = {
        {.model = "gpt-5", .input = 0.075, .output = 0.3, .cached_input = 0.0375, .cache_write = 0.09375},
        {.model = "o3", .upstream = "azure", .input = 2.2, .output = 8.8},
    };
    auto table = PriceTable::build(config, shipped);
    ASSERT_TRUE(table.has_value()) << table.error();
    ASSERT_EQ(table->entries().size(), 4u);
    const PriceEntry& gpt5 = table->entries()[0];
    EXPECT_EQ(gpt5.origin, Origin::Config);
    EXPECT_EQ(gpt5.price,
              (Price{.input = 75'000, .output = 300'000, .cached_input = 37'500, .cache_write = 93'750}));
    EXPECT_TRUE(table->overridden(table->entries()[2]));  // shipped gpt-5
    // Priced only at one upstream: the shipped line still prices it everywhere else.
    EXPECT_FALSE(table->overridden(table->entries()[3]));
    EXPECT_EQ(table->resolve("o3", "openai"), &table->entries()[3]);

    // A configuration that skipped validation is refused, not priced at some nearby figure.
    const std::vector<PricingEntry> bad = {{.model = "x", .input = 1e-9, .output = 1}};
    auto refused = PriceTable::build(bad, shipped);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "pricing[0].input is not a usable price");
}

TEST(PriceTableText, ErrorsNameTheLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string ok = "m\tP\t1\t\t\t2\t2026-01-01\thttps://p.example\t\t\n";
    const Case cases[] = {
        {"", "no header line"},
        {"# only a comment\n", "no header line"},
        {"model\tprovider\n", "line 1: 2 tab-separated columns, expected 10"},
        {"model\tprovider\toutput\tcached_input\tcache_write\tinput\tdate\tsource\tvia\tnote\n",
         "line 1: the header names column 3 'output', expected 'input'"},
        {kHeader + std::string("m\tP\t1\t\t\t2\t2026-01-01\thttps://p.example\t\n"),
         "line 2: 9 tab-separated columns, expected 10"},
        {kHeader + std::string("m\tP\t\t\t\t2\t2026-01-01\thttps://p.example\t\t\n"),
         "line 2: input is required"},
        {kHeader + std::string("m\tP\t1.2345678\t\t\t2\t2026-01-01\thttps://p.example\t\t\n"),
         "line 2: input '1.2345678' is not a price in dollars per million tokens (digits, at most six "
         "decimal "
         "places)"},
        {kHeader + std::string("m\tP\t1\t-0.5\t\t2\t2026-01-01\thttps://p.example\t\t\n"),
         "line 2: cached_input '-0.5' is not a price in dollars per million tokens (digits, at most six "
         "decimal "
         "places)"},
        {kHeader + std::string("m\tP\t1\t\t\t2\t1.1.2026\thttps://p.example\t\t\n"),
         "line 2: date '1.1.2026' is not YYYY-MM-DD"},
        {kHeader + std::string("m\tP\t1\t\t\t2\t2026-01-01\thttp://p.example\t\t\n"),
         "line 2: source must be an https:// address"},
        {kHeader + std::string("m\t\t1\t\t\t2\t2026-01-01\thttps://p.example\t\t\n"),
         "line 2: provider is required"},
        {kHeader + std::string("a*b\tP\t1\t\t\t2\t2026-01-01\thttps://p.example\t\t\n"),
         "line 2: model 'a*b': a '*' may stand only at the start or the end"},
        {kHeader + std::string("# a comment\n\n") + ok + ok, "line 5: model 'm' is listed twice"},
    };
    for (const Case& c : cases) {
        auto t = parse_price_table(c.text);
        ASSERT_FALSE(t.has_value()) << c.text;
        EXPECT_EQ(t.error(), c.error) << c.text;
    }
    auto crlf = parse_price_table(
        "model\tprovider\tinput\tcached_input\tcache_write\toutput\tdate\tsource\tvia\tnote\r\n"
        "m\tP\t1\t\t\t2\t2026-01-01\thttps://p.example\t\tx\r\n");
    ASSERT_TRUE(crlf.has_value()) << crlf.error();
    EXPECT_EQ((*crlf)[0].note, "x");
}

// The table built into the binary: every line read, dated and sourced, the main providers
// covered, and a few prices as they must resolve.
TEST(ShippedPrices, EveryLineIsDatedSourcedAndResolves) {
    auto parsed = parse_price_table(shipped_price_text());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(shipped_prices().size(), parsed->size());
    std::set<std::string> providers;
    for (const PriceEntry& e : shipped_prices()) {
        EXPECT_GE(e.date, "2026-01-01") << e.model;
        EXPECT_THAT(e.source, HasSubstr("https://")) << e.model;
        EXPECT_FALSE(e.upstream.has_value()) << e.model;
        providers.insert(e.provider);
    }
    EXPECT_TRUE(providers.contains("OpenAI") && providers.contains("Anthropic") &&
                providers.contains("Google"));

    auto table = PriceTable::build({}, shipped_prices());
    ASSERT_TRUE(table.has_value());
    const PriceEntry* gpt5 = table->resolve("gpt-5-2025-08-07", "");
    ASSERT_NE(gpt5, nullptr);
    EXPECT_EQ(gpt5->price, (Price{.input = 1'250'000, .output = 10'000'000, .cached_input = 125'000}));
    const PriceEntry* sonnet = table->resolve("claude-sonnet-4-5-20250929", "");
    ASSERT_NE(sonnet, nullptr);
    EXPECT_EQ(
        sonnet->price,
        (Price{.input = 3'000'000, .output = 15'000'000, .cached_input = 300'000, .cache_write = 3'750'000}));
    EXPECT_NE(table->resolve("gemini-3.5-flash", ""), nullptr);
    EXPECT_EQ(table->resolve("qwen2-vl-7b-instruct-q4_k_m", ""), nullptr);
}

TEST(PriceList, TableAndJsonSayWhereEachPriceComesFrom) {
    const auto shipped = table_of(
        "gpt-5\tOpenAI\t1.25\t0.125\t\t10\t2026-11-05\thttps://p.example/pricing\thttps://v.example/"
        "post\tshort "
        "context\n"
        "claude-x\tAnthropic\t3\t0.30\t3.75\t15\t2026-12-18\thttps://a.example/pricing\t\t\n");
    const std::vector<PricingEntry> config = {
        {.model = "gpt-5", .input = 1, .output = 8},
        {.model = "*", .upstream = "local", .input = 0, .output = 0, .cached_input = 0},
    };
    auto table = PriceTable::build(config, shipped);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(format_price_list(*table, "my.yaml"),
              "model     upstream  input  cached input  cache write  output  from\n"
              "gpt-5     *          1.00             -            -    8.00  config my.yaml\n"
              "*         local      0.00          0.00            -    0.00  config my.yaml\n"
              "gpt-5     *          1.25         0.125            -   10.00  shipped 2026-11-05 "
              "https://p.example/pricing (overridden)\n"
              "claude-x  *          3.00          0.30         3.75   15.00  shipped 2026-12-18 "
              "https://a.example/pricing\n"
              "(US dollars per million tokens; '-': those tokens cost the input price; upstream '*': any "
              "upstream. A model that no line matches is unpriced: its cost is unknown, not zero.)\n");
    EXPECT_EQ(
        format_price_json(*table, "my.yaml"),
        R"({"unit":"USD per million tokens","config":"my.yaml","prices":[)"
        R"({"model":"gpt-5","upstream":null,"input":1.00,"cached_input":null,"cache_write":null,"output":8.00,"origin":"config"},)"
        R"({"model":"*","upstream":"local","input":0.00,"cached_input":0.00,"cache_write":null,"output":0.00,"origin":"config"},)"
        R"({"model":"gpt-5","upstream":null,"input":1.25,"cached_input":0.125,"cache_write":null,"output":10.00,)"
        R"("origin":"shipped","provider":"OpenAI","date":"2026-11-05","source":"https://p.example/pricing",)"
        R"("via":"https://v.example/post","note":"short context","overridden":true},)"
        R"({"model":"claude-x","upstream":null,"input":3.00,"cached_input":0.30,"cache_write":3.75,"output":15.00,)"
        R"("origin":"shipped","provider":"Anthropic","date":"2026-12-18","source":"https://a.example/pricing",)"
        R"("via":null,"note":null,"overridden":false}]})"
        "\n");
    EXPECT_THAT(format_price_json(*table, std::nullopt), HasSubstr(R"("config":null)"));
}

}  // namespace
}  // namespace tollmark::accounting
