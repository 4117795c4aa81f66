#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "accounting/money.hpp"

namespace tollmark::accounting {
namespace {

constexpr MicroUsdPerMtok usd(double d) { return static_cast<MicroUsdPerMtok>(d * 1'000'000 + 0.5); }

TEST(CostOf, EachKindOfTokenAtItsOwnPrice) {
    const Price claude{
        .input = usd(3), .output = usd(15), .cached_input = usd(0.30), .cache_write = usd(3.75)};
    const Price no_cache_prices{.input = usd(2), .output = usd(8)};
    struct Case {
        const char* name;
        Price price;
        Tokens tokens;
        std::uint64_t pico;
    };
    const Case cases[] = {
        {"nothing", claude, {}, 0},
        // 1000 × 3 + 200 × 15 + 4000 × 0.30 + 500 × 3.75 = 3000 + 3000 + 1200 + 1875 micro-dollars.
        {"every kind",
         claude,
         {.input = 1000, .cached_input = 4000, .cache_write = 500, .output = 200},
         9'075'000'000},
        {"one token of output", claude, {.output = 1}, 15'000'000},
        // Without prices of their own, cached reads and cache writes cost what fresh input does.
        {"cache without its prices",
         no_cache_prices,
         {.input = 1, .cached_input = 10, .cache_write = 100},
         222'000'000},
        {"free", Price{}, {.input = 1'000'000, .output = 1'000'000}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(cost_of(c.price, c.tokens).pico(), c.pico) << c.name;
}

TEST(CostOf, SaturatesInsteadOfWrapping) {
    const Price top{.input = usd(10000), .output = usd(10000)};
    const Money huge = cost_of(top, {.input = UINT64_MAX, .output = 1});
    EXPECT_TRUE(huge.saturated());
    EXPECT_EQ(huge.pico(), Money::kMaxPico);
    EXPECT_EQ((huge + Money::from_pico(1)).pico(), Money::kMaxPico);
    // Short of the limit, exact.
    EXPECT_EQ(cost_of(top, {.output = 900'000'000}).pico(), 9'000'000'000'000'000'000ULL);
}

// A million rows summed give exactly what one multiplication of the token total gives, down to
// the pico-dollar: no rounding anywhere, so nothing accumulates.
TEST(CostOf, SumsOfManyRowsDoNotDrift) {
    const Price p{.input = usd(0.15), .output = usd(0.60), .cached_input = usd(0.075)};
    Money total;
    Tokens sum;
    for (std::uint64_t i = 0; i < 1'000'000; ++i) {
        const Tokens t{.input = i % 977, .cached_input = i % 13, .output = i % 101};
        total += cost_of(p, t);
        sum.input += t.input;
        sum.cached_input += t.cached_input;
        sum.output += t.output;
    }
    EXPECT_EQ(total, cost_of(p, sum));
    // 487,881,504 input × 0.15 + 5,999,994 cached × 0.075 + 49,999,950 output × 0.60 micro-dollars.
    EXPECT_EQ(sum.input, 487'881'504u);
    EXPECT_EQ(total.pico(), 487'881'504ULL * 150'000 + 5'999'994ULL * 75'000 + 49'999'950ULL * 600'000);
    EXPECT_EQ(usd_text(total), "103.632195");
}

TEST(Tokens, FromAPromptTotalThatIncludesCachedTokens) {
    EXPECT_EQ(Tokens::from_prompt_total(100, 30, 5), (Tokens{.input = 70, .cached_input = 30, .output = 5}));
    EXPECT_EQ(Tokens::from_prompt_total(100, 0, 0), (Tokens{.input = 100}));
    // A cached count larger than the prompt cannot be true; no token is counted twice.
    EXPECT_EQ(Tokens::from_prompt_total(10, 20, 1), (Tokens{.input = 0, .cached_input = 10, .output = 1}));
}

TEST(UsdText, RoundsHalfUpAtTheShownDigit) {
    struct Case {
        std::uint64_t pico;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {0, 6, "0.000000"},
        {499'999, 6, "0.000000"},
        {500'000, 6, "0.000001"},
        {1'234'567'890'123, 6, "1.234568"},
        {1'234'567'890'123, 2, "1.23"},
        {1'234'567'890'123, 12, "1.234567890123"},
        {1'995'000'000'000, 2, "2.00"},
        {1'500'000'000'000, 0, "2"},
        {Money::kMaxPico, 6, "9223372.036855"},
    };
    for (const Case& c : cases) EXPECT_EQ(usd_text(Money::from_pico(c.pico), c.decimals), c.text) << c.pico;
}

TEST(PriceText, ReadAndWrittenExactly) {
    struct Case {
        const char* text;
        std::optional<MicroUsdPerMtok> value;
        const char* shown;  // as price_text writes the value back
    };
    const Case cases[] = {
        {"2.5", 2'500'000, "2.50"},
        {"2.50", 2'500'000, "2.50"},
        {"10", 10'000'000, "10.00"},
        {"0.125", 125'000, "0.125"},
        {"0.000001", 1, "0.000001"},
        {"0", 0, "0.00"},
        {"10000", 10'000'000'000, "10000.00"},
        {"10000.000001", std::nullopt, ""},
        {"0.0000001", std::nullopt, ""},
        {"", std::nullopt, ""},
        {".5", std::nullopt, ""},
        {"5.", std::nullopt, ""},
        {"-1", std::nullopt, ""},
        {"+1", std::nullopt, ""},
        {"1e3", std::nullopt, ""},
        {"1,5", std::nullopt, ""},
        {" 1", std::nullopt, ""},
        {"1.2.3", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_price(c.text), c.value) << '"' << c.text << '"';
        if (c.value) {
            EXPECT_EQ(price_text(*c.value), c.shown) << c.text;
        }
    }
}

TEST(PriceFromUsd, TakesWhatValidationAccepts) {
    EXPECT_EQ(price_from_usd(0.075), 75'000u);
    EXPECT_EQ(price_from_usd(2.5), 2'500'000u);
    EXPECT_EQ(price_from_usd(0.000001), 1u);
    EXPECT_EQ(price_from_usd(10000), 10'000'000'000u);
    EXPECT_EQ(price_from_usd(0.0000001), std::nullopt);
    EXPECT_EQ(price_from_usd(-1), std::nullopt);
    EXPECT_EQ(price_from_usd(10000.5), std::nullopt);
    EXPECT_EQ(price_from_usd(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(price_from_usd(std::numeric_limits<double>::infinity()), std::nullopt);
}

}  // namespace
}  // namespace tollmark::accounting
