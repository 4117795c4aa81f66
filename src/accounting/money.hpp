// Money as exact integers. A price is a whole number of millionths of a US dollar per million
// tokens, which is the same number of pico-dollars per token; a cost is a whole number of
// pico-dollars. A token count times a price is then exact, no cost is ever rounded, and sums
// over any number of rows are exact too: nothing here is a floating-point number.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tollmark::accounting {

// A price in millionths of a US dollar per million tokens: 2.50 $/Mtok is 2'500'000.
using MicroUsdPerMtok = std::uint64_t;

// An amount of US dollars in pico-dollars (10^-12 $). Sums saturate at the largest signed 64-bit
// value (about 9.2 million dollars), so that any amount fits an SQLite integer column.
class Money {
public:
    static constexpr std::uint64_t kMaxPico =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

    constexpr Money() = default;
    static constexpr Money from_pico(std::uint64_t pico) { return Money(pico < kMaxPico ? pico : kMaxPico); }

    constexpr std::uint64_t pico() const { return pico_; }
    constexpr bool saturated() const { return pico_ == kMaxPico; }

    constexpr Money& operator+=(Money other) {
        pico_ = other.pico_ > kMaxPico - pico_ ? kMaxPico : pico_ + other.pico_;
        return *this;
    }
    friend constexpr Money operator+(Money a, Money b) { return a += b; }
    friend constexpr auto operator<=>(Money, Money) = default;

private:
    constexpr explicit Money(std::uint64_t pico) : pico_(pico) {}
    std::uint64_t pico_ = 0;
};

// What one model costs. Cached input and cache writes without a price of their own are charged
// at the input price: that is what a provider without a cache discount bills.
struct Price {
    MicroUsdPerMtok input = 0;
    MicroUsdPerMtok output = 0;
    std::optional<MicroUsdPerMtok> cached_input;
    std::optional<MicroUsdPerMtok> cache_write;

    bool operator==(const Price&) const = default;
};

// The tokens of one answer, each kind counted once: `input` holds only the prompt tokens that
// were neither read from nor written to the provider's cache.
struct Tokens {
    std::uint64_t input = 0;
    std::uint64_t cached_input = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t output = 0;

    // From counts where the prompt total includes the cached tokens (OpenAI's prompt_tokens and
    // prompt_tokens_details.cached_tokens). A cached count above the total is taken as the total.
    static Tokens from_prompt_total(std::uint64_t prompt, std::uint64_t cached, std::uint64_t completion);

    bool operator==(const Tokens&) const = default;
};

// The cost of `tokens` at `price`; exact, saturating as Money does.
Money cost_of(const Price& price, const Tokens& tokens);

// "12.345678": dollars with `decimals` places (0 to 12), rounded half up.
std::string usd_text(Money m, int decimals = 6);

// A price as it is written in the price table and shown: at least two decimal places, more
// only when the price has them ("2.50", "0.125", "0.000001").
std::string price_text(MicroUsdPerMtok price);

// Reads a price written as plain decimal dollars per million tokens ("2.5", "0.125", "10"): no
// sign, no exponent, at most six decimal places, at most the configuration's upper limit.
std::optional<MicroUsdPerMtok> parse_price(std::string_view text);

// Converts a price from the configuration, where validation has already made sure that it is
// finite, not negative, within the limit and has at most six decimal places; anything else
// gives nothing.
std::optional<MicroUsdPerMtok> price_from_usd(double usd);

}  // namespace tollmark::accounting
