// What a request cost, what answering it locally saved, and what one may cost before it is
// sent (the estimate a budget reserves).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "accounting/money.hpp"
#include "accounting/prices.hpp"
#include "usage/ledger.hpp"

namespace tollmark::accounting {

// The label ledger rows give the local server as their upstream.
inline constexpr std::string_view kLocalUpstream = "local";

// The upstream name the price table goes by, from the label rows carry: "" for "default"
// (the default upstream URL), any other label as it is.
std::string_view price_upstream(std::string_view label);

// The row's tokens, each kind counted once: the prompt total less the cache reads and writes,
// which are counted apart. Unknown counts are 0; cache counts above the prompt total are cut
// to it, reads first.
Tokens tokens_of(const usage::Row& row);

// Sets `row.cost_pico` and `row.saved_pico` from the row's tokens, models, route and upstream
// (a label: "local", "default" or an upstream's name), which must be set already:
// - an answer of the local server costs 0; any other costs its tokens at the price of
//   `answering_model` at `upstream`, and has no cost (unpriced) when no entry prices it;
// - a fast-local answer saved its tokens at the price of `requested_model` at
//   `remote_upstream`, the upstream (a label, as above) the request would have gone to had it
//   not been answered locally; nothing (nullopt) when that model has no price. Every other
//   answer saved 0.
void apply_prices(const PriceTable& prices, usage::Row& row, std::string_view remote_upstream);

// The output tokens an estimate assumes for a request that does not set max_tokens.
inline constexpr std::uint64_t kDefaultOutputTokens = 1024;

// What a request may cost before it is sent, for a budget to reserve: its body's bytes / 4 as
// input tokens (a rough count: local and remote tokenizers each count differently) and
// `max_tokens` (or kDefaultOutputTokens) as output, at the price of `model` at `upstream` (a
// label). 0 for the local server and for a model with no price.
Money estimate_cost(const PriceTable& prices, std::string_view model, std::string_view upstream,
                    std::uint64_t body_bytes, std::optional<std::uint64_t> max_tokens);

}  // namespace tollmark::accounting
