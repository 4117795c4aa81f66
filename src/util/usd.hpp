// Amounts of pico-dollars (10^-12 US dollars) as decimal text. Shared by the ledger's reports,
// which know amounts only as integers, and by the accounting module's Money.
#pragma once

#include <cstdint>
#include <string>

namespace tollmark::usd {

inline constexpr std::uint64_t kPicoPerUsd = 1'000'000'000'000;

// "12.345678": dollars with `decimals` places (0 to 12), rounded half up.
inline std::string fixed(std::uint64_t pico, int decimals) {
    if (decimals < 0) decimals = 0;
    if (decimals > 12) decimals = 12;
    std::uint64_t unit = 1;  // pico-dollars per last shown digit
    for (int i = decimals; i < 12; ++i) unit *= 10;
    // Rounded half up, without overflowing near the top of the range.
    const std::uint64_t units = pico / unit + (pico % unit >= (unit + 1) / 2 ? 1 : 0);
    std::uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    std::string out = std::to_string(units / scale);
    if (decimals == 0) return out;
    std::string frac = std::to_string(units % scale);
    out.push_back('.');
    out.append(static_cast<std::size_t>(decimals) - frac.size(), '0');
    out.append(frac);
    return out;
}

// The exact amount in dollars, with at least two decimal places and no trailing zeros beyond
// them: "0.00", "1.50", "0.000000000001". What machine-readable reports carry.
inline std::string exact(std::uint64_t pico) {
    std::string out = fixed(pico, 12);
    while (out.size() > out.find('.') + 3 && out.back() == '0') out.pop_back();
    return out;
}

// a + b, saturating where Money saturates (the largest signed 64-bit value), so that every
// sum fits an SQLite integer column.
inline std::uint64_t add_pico(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kMax = 0x7fff'ffff'ffff'ffff;
    if (a > kMax) a = kMax;
    return b > kMax - a ? kMax : a + b;
}

}  // namespace tollmark::usd
