// The cost and saving of ledger rows, and the estimate a budget reserves, at a small table of
// prices where every figure can be worked out by hand.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "accounting/costs.hpp"
#include "accounting/prices.hpp"

namespace tollmark::accounting {
namespace {

PricingEntry price(std::string model, std::optional<std::string> upstream, double input, double output,
                   std::optional<double> cached = std::nullopt, std::optional<double> write = std::nullopt) {
    return PricingEntry{.model = std::move(model),
                        .upstream = std::move(upstream),
                        .input = input,
                        .output = output,
                        .cached_input = cached,
                        .cache_write = write};
}

PriceTable table() {
    const std::vector<PricingEntry> config = {
        // $2 in, $8 out, cache reads $0.50, cache writes $2.50 per million tokens.
        price("big", std::nullopt, 2, 8, 0.5, 2.5),
        // The same model costs more at one upstream.
        price("big", "pricey", 4, 16),
        price("small", std::nullopt, 0.1, 0.4),
        // A price for a model name the local server answers under: local answers stay free.
        price("qwen", std::nullopt, 1, 1),
    };
    auto t = PriceTable::build(config, {});
    EXPECT_TRUE(t.has_value());
    return *t;
}

usage::Row row(std::string route, std::string requested, std::string answering, std::string upstream,
               std::optional<std::uint64_t> prompt, std::optional<std::uint64_t> completion,
               std::optional<std::uint64_t> cached = std::nullopt,
               std::optional<std::uint64_t> written = std::nullopt) {
    usage::Row r;
    r.route = std::move(route);
    r.requested_model = std::move(requested);
    r.answering_model = std::move(answering);
    r.upstream = std::move(upstream);
    r.prompt_tokens = prompt;
    r.completion_tokens = completion;
    r.cached_tokens = cached;
    r.cache_write_tokens = written;
    return r;
}

// Pico-dollars per token at $1 per million tokens.
constexpr std::uint64_t kM = 1'000'000;

TEST(Costs, RowsArePricedByWhoAnsweredAndSavingsByWhatWasNamed) {
    const PriceTable prices = table();
    struct Case {
        const char* what;
        usage::Row row;
        const char* remote_upstream;
        std::optional<std::uint64_t> cost;
        std::optional<std::uint64_t> saved;
    };
    const Case cases[] = {
        {"remote at the default upstream", row("remote", "big", "big", "default", 1000, 100), "default",
         1000 * 2 * kM + 100 * 8 * kM, 0},
        {"the same model at an upstream of its own price", row("remote", "big", "big", "pricey", 1000, 100),
         "pricey", 1000 * 4 * kM + 100 * 16 * kM, 0},
        {"cache reads and writes, each at its price, are parts of the prompt",
         row("remote", "big", "big", "alpha", 1000, 100, 600, 300), "alpha",
         100 * 2 * kM + 600 * 500'000 + 300 * 2'500'000 + 100 * 8 * kM, 0},
        {"cache counts beyond the prompt are cut to it, reads first",
         row("remote", "big", "big", "default", 100, 0, 80, 50), "default", 80 * 500'000 + 20 * 2'500'000, 0},
        {"without a cache price, cache tokens cost the input price",
         row("remote", "small", "small", "default", 1000, 10, 500), "default", 1000 * 100'000 + 10 * 400'000,
         0},
        {"unknown counts are 0", row("remote", "big", "big", "default", std::nullopt, 7), "default",
         7 * 8 * kM, 0},
        {"no price: unpriced, not free", row("remote", "mystery", "mystery", "default", 10, 10), "default",
         std::nullopt, 0},
        {"bypass and fallback answers cost what they cost", row("fallback", "big", "big", "default", 10, 0),
         "default", 10 * 2 * kM, 0},
        {"local answers cost nothing, whatever their model's price",
         row("local", "qwen", "qwen", "local", 50, 50), "default", 0, 0},
        {"fast-local saves the named model's price at the upstream it would have gone to",
         row("fast-local", "big", "qwen", "local", 1000, 100), "pricey", 0, 1000 * 4 * kM + 100 * 16 * kM},
        {"fast-local for a named model without a price: saving unknown",
         row("fast-local", "mystery", "qwen", "local", 1000, 100), "default", 0, std::nullopt},
        {"a failed fast-local answer with no counts saved 0",
         row("fast-local", "big", "qwen", "local", std::nullopt, std::nullopt), "default", 0, 0},
    };
    for (const Case& c : cases) {
        usage::Row r = c.row;
        apply_prices(prices, r, c.remote_upstream);
        EXPECT_EQ(r.cost_pico, c.cost) << c.what;
        EXPECT_EQ(r.saved_pico, c.saved) << c.what;
    }
}

TEST(Costs, TokensOfARowCountEachKindOnce) {
    EXPECT_EQ(tokens_of(row("remote", "m", "m", "default", 1000, 5, 200, 300)),
              (Tokens{.input = 500, .cached_input = 200, .cache_write = 300, .output = 5}));
    EXPECT_EQ(tokens_of(row("remote", "m", "m", "default", std::nullopt, std::nullopt, 10, 10)), Tokens{});
    EXPECT_EQ(price_upstream("default"), "");
    EXPECT_EQ(price_upstream("alpha"), "alpha");
}

TEST(Costs, EstimateTakesBodyBytesAndMaxTokens) {
    const PriceTable prices = table();
    struct Case {
        const char* model;
        const char* upstream;
        std::uint64_t bytes;
        std::optional<std::uint64_t> max_tokens;
        std::uint64_t pico;
    };
    const Case cases[] = {
        {"big", "default", 4000, 100, 1000 * 2 * kM + 100 * 8 * kM},
        {"big", "pricey", 4003, 100, 1000 * 4 * kM + 100 * 16 * kM},  // bytes / 4, rounded down
        {"big", "default", 0, std::nullopt, kDefaultOutputTokens * 8 * kM},
        {"mystery", "default", 4000, 100, 0},  // unpriced: nothing to reserve
        {"big", "local", 4000, 100, 0},        // the local server is free
    };
    for (const Case& c : cases) {
        EXPECT_EQ(estimate_cost(prices, c.model, c.upstream, c.bytes, c.max_tokens).pico(), c.pico)
            << c.model << " at " << c.upstream;
    }
}

}  // namespace
}  // namespace tollmark::accounting
