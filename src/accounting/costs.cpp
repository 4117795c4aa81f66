#include "accounting/costs.hpp"

#include <algorithm>

namespace tollmark::accounting {

std::string_view price_upstream(std::string_view label) { return label == "default" ? "" : label; }

Tokens tokens_of(const usage::Row& row) {
    const std::uint64_t prompt = row.prompt_tokens.value_or(0);
    const std::uint64_t read = std::min(row.cached_tokens.value_or(0), prompt);
    const std::uint64_t write = std::min(row.cache_write_tokens.value_or(0), prompt - read);
    return Tokens{.input = prompt - read - write,
                  .cached_input = read,
                  .cache_write = write,
                  .output = row.completion_tokens.value_or(0)};
}

namespace {

std::optional<Money> cost_at(const PriceTable& prices, std::string_view model, std::string_view upstream,
                             const Tokens& tokens) {
    const PriceEntry* e = prices.resolve(model, price_upstream(upstream));
    if (!e) return std::nullopt;
    return cost_of(e->price, tokens);
}

}  // namespace

void apply_prices(const PriceTable& prices, usage::Row& row, std::string_view remote_upstream) {
    const Tokens tokens = tokens_of(row);
    if (row.upstream == kLocalUpstream) {
        row.cost_pico = 0;
    } else {
        const auto cost = cost_at(prices, row.answering_model, row.upstream, tokens);
        row.cost_pico = cost ? std::optional(cost->pico()) : std::nullopt;
    }
    row.saved_pico = 0;
    if (row.route == "fast-local") {
        const auto saved = cost_at(prices, row.requested_model, remote_upstream, tokens);
        row.saved_pico = saved ? std::optional(saved->pico()) : std::nullopt;
    }
}

Money estimate_cost(const PriceTable& prices, std::string_view model, std::string_view upstream,
                    std::uint64_t body_bytes, std::optional<std::uint64_t> max_tokens) {
    if (upstream == kLocalUpstream) return Money{};
    const Tokens tokens{.input = body_bytes / 4, .output = max_tokens.value_or(kDefaultOutputTokens)};
    return cost_at(prices, model, upstream, tokens).value_or(Money{});
}

}  // namespace tollmark::accounting
