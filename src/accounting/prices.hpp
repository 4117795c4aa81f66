// The price table: the prices shipped in the binary (data/prices.tsv) and those of the
// configuration's `pricing` section, and which of them prices a given model at a given upstream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/money.hpp"
#include "config/config.hpp"

namespace tollmark::accounting {

enum class Origin : std::uint8_t { Config, Shipped };

struct PriceEntry {
    // An exact model name, or a pattern with a '*' at the start, the end or both.
    std::string model;
    // Only for answers from this upstream; absent: from any.
    std::optional<std::string> upstream;
    Price price;
    Origin origin = Origin::Shipped;
    // Where a shipped price comes from (empty for configured ones).
    std::string provider;
    std::string date;    // YYYY-MM-DD, the day the price was read
    std::string source;  // the provider's pricing page
    std::string via;     // where the figures were read, when not on that page itself
    std::string note;

    bool operator==(const PriceEntry&) const = default;
};

// The text of data/prices.tsv, built into the binary.
std::string_view shipped_price_text();

// Reads price table text; an error names the line and what is wrong with it.
std::expected<std::vector<PriceEntry>, std::string> parse_price_table(std::string_view text);

// The shipped prices, read once. The table is checked by the build and its tests, so this
// holds every line of it.
std::span<const PriceEntry> shipped_prices();

class PriceTable {
public:
    // The configured entries (validated with the configuration) ahead of the shipped ones.
    // An error names the configuration key that could not be taken as a price.
    static std::expected<PriceTable, std::string> build(std::span<const PricingEntry> config,
                                                        std::span<const PriceEntry> shipped);

    // The entry that prices `model` as answered by `upstream` (the upstream's configured name;
    // empty for the default upstream), or nullptr when none does: the model is unpriced, which
    // is not the same as free.
    //
    // The most specific entry wins, judged in this order: a configured entry over a shipped
    // one; an entry for this upstream over one for any upstream; the exact name over anything
    // else; then the longer name, where a dated snapshot ("gpt-5-2025-08-07" of "gpt-5")
    // counts as its base name and a pattern as its characters besides the stars; at equal
    // length a snapshot over a pattern; and then the earlier entry.
    const PriceEntry* resolve(std::string_view model, std::string_view upstream) const;

    // Every entry, configured ones first, each group in its own order.
    std::span<const PriceEntry> entries() const { return entries_; }

    // Whether a shipped entry is replaced by a configured one for exactly the same model name
    // and upstream, so that it can never be chosen.
    bool overridden(const PriceEntry& e) const;

private:
    std::vector<PriceEntry> entries_;
};

}  // namespace tollmark::accounting
