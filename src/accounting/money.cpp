#include "accounting/money.hpp"

#include <cmath>

#include <fmt/format.h>

#include "config/config.hpp"
#include "util/usd.hpp"

namespace tollmark::accounting {
namespace {

constexpr std::uint64_t kMaxPrice = static_cast<std::uint64_t>(kMaxPricePerMillionTokens) * 1'000'000;

Money times(std::uint64_t tokens, MicroUsdPerMtok price) {
    std::uint64_t pico = 0;
    if (__builtin_mul_overflow(tokens, price, &pico)) return Money::from_pico(Money::kMaxPico);
    return Money::from_pico(pico);
}

}  // namespace

Tokens Tokens::from_prompt_total(std::uint64_t prompt, std::uint64_t cached, std::uint64_t completion) {
    const std::uint64_t read = cached < prompt ? cached : prompt;
    return Tokens{.input = prompt - read, .cached_input = read, .cache_write = 0, .output = completion};
}

Money cost_of(const Price& price, const Tokens& tokens) {
    return times(tokens.input, price.input) + times(tokens.output, price.output) +
           times(tokens.cached_input, price.cached_input.value_or(price.input)) +
           times(tokens.cache_write, price.cache_write.value_or(price.input));
}

std::string usd_text(Money m, int decimals) { return usd::fixed(m.pico(), decimals); }

std::string price_text(MicroUsdPerMtok price) {
    std::string frac = fmt::format("{:06}", price % 1'000'000);
    while (frac.size() > 2 && frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}", price / 1'000'000, frac);
}

std::optional<MicroUsdPerMtok> parse_price(std::string_view text) {
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (whole.empty() || whole.size() > 6 || frac.size() > 6) return std::nullopt;
    if (dot != std::string_view::npos && frac.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    for (std::size_t i = 0; i < 6; ++i) {
        const char c = i < frac.size() ? frac[i] : '0';
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > kMaxPrice) return std::nullopt;
    return value;
}

std::optional<MicroUsdPerMtok> price_from_usd(double usd) {
    if (!std::isfinite(usd) || usd < 0 || usd > kMaxPricePerMillionTokens) return std::nullopt;
    const double millionths = usd * 1e6;
    const double whole = std::nearbyint(millionths);
    // Far above the rounding error of any price up to the limit, far below one millionth.
    if (std::fabs(millionths - whole) > 1e-5) return std::nullopt;
    return static_cast<MicroUsdPerMtok>(whole);
}

}  // namespace tollmark::accounting
