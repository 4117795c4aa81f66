#include "accounting/prices.hpp"

#include <array>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace tollmark::accounting {
namespace {

constexpr std::array<std::string_view, 10> kColumns = {
    "model", "provider", "input", "cached_input", "cache_write", "output", "date", "source", "via", "note",
};

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> cells;
    for (;;) {
        const auto tab = line.find('\t');
        cells.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return cells;
        line.remove_prefix(tab + 1);
    }
}

bool is_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 4 || i == 7) continue;
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return !s.empty();
}

// "-2025-08-07" or "-20250805" after the name: a dated snapshot of it.
bool is_snapshot_of(std::string_view model, std::string_view name) {
    if (model.size() <= name.size() + 1 || !model.starts_with(name) || model[name.size()] != '-')
        return false;
    const std::string_view date = model.substr(name.size() + 1);
    if (date.size() == 8) return all_digits(date);
    return is_date(date);
}

enum class Match : std::uint8_t { None, Pattern, Snapshot, Exact };

// How `entry` (a name or a pattern) matches `model`, and how many characters the pattern
// holds besides its stars.
std::pair<Match, std::size_t> match(std::string_view entry, std::string_view model) {
    const bool lead = entry.starts_with('*');
    const bool trail = entry.size() > 1 && entry.ends_with('*');
    if (!lead && !trail) {
        if (entry == model) return {Match::Exact, entry.size()};
        return {is_snapshot_of(model, entry) ? Match::Snapshot : Match::None, entry.size()};
    }
    std::string_view core = entry;
    if (lead) core.remove_prefix(1);
    if (trail) core.remove_suffix(1);
    bool hit = false;
    if (lead && trail) {
        hit = model.find(core) != std::string_view::npos;
    } else if (lead) {
        hit = model.ends_with(core);
    } else {
        hit = model.starts_with(core);
    }
    return {hit ? Match::Pattern : Match::None, core.size()};
}

std::expected<std::optional<MicroUsdPerMtok>, std::string> price_cell(std::string_view cell,
                                                                      std::string_view column,
                                                                      bool required) {
    if (cell.empty()) {
        if (required) return std::unexpected(fmt::format("{} is required", column));
        return std::optional<MicroUsdPerMtok>{};
    }
    auto p = parse_price(cell);
    if (!p) {
        return std::unexpected(fmt::format(
            "{} '{}' is not a price in dollars per million tokens (digits, at most six decimal places)",
            column, cell));
    }
    return p;
}

std::expected<PriceEntry, std::string> parse_row(const std::vector<std::string_view>& cells) {
    PriceEntry e;
    e.model = cells[0];
    if (auto problem = model_pattern_problem(e.model)) return std::unexpected("model " + *problem);
    e.provider = cells[1];
    if (e.provider.empty()) return std::unexpected("provider is required");
    auto input = price_cell(cells[2], "input", true);
    if (!input) return std::unexpected(input.error());
    auto cached = price_cell(cells[3], "cached_input", false);
    if (!cached) return std::unexpected(cached.error());
    auto write = price_cell(cells[4], "cache_write", false);
    if (!write) return std::unexpected(write.error());
    auto output = price_cell(cells[5], "output", true);
    if (!output) return std::unexpected(output.error());
    e.price = Price{.input = **input, .output = **output, .cached_input = *cached, .cache_write = *write};
    e.date = cells[6];
    if (!is_date(e.date)) return std::unexpected(fmt::format("date '{}' is not YYYY-MM-DD", cells[6]));
    e.source = cells[7];
    if (!e.source.starts_with("https://")) return std::unexpected("source must be an https:// address");
    e.via = cells[8];
    if (!e.via.empty() && !e.via.starts_with("https://"))
        return std::unexpected("via must be an https:// address");
    e.note = cells[9];
    e.origin = Origin::Shipped;
    return e;
}

}  // namespace

std::expected<std::vector<PriceEntry>, std::string> parse_price_table(std::string_view text) {
    std::vector<PriceEntry> out;
    bool header = false;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.starts_with('#')) continue;
        const auto cells = split_tabs(line);
        auto fail = [&](std::string_view what) {
            return std::unexpected(fmt::format("line {}: {}", number, what));
        };
        if (cells.size() != kColumns.size()) {
            return fail(fmt::format("{} tab-separated columns, expected {}", cells.size(), kColumns.size()));
        }
        if (!header) {
            for (std::size_t i = 0; i < kColumns.size(); ++i) {
                if (cells[i] != kColumns[i]) {
                    return fail(fmt::format("the header names column {} '{}', expected '{}'", i + 1, cells[i],
                                            kColumns[i]));
                }
            }
            header = true;
            continue;
        }
        auto e = parse_row(cells);
        if (!e) return fail(e.error());
        for (const PriceEntry& seen : out) {
            if (seen.model == e->model) return fail(fmt::format("model '{}' is listed twice", e->model));
        }
        out.push_back(std::move(*e));
    }
    if (!header) return std::unexpected("no header line");
    return out;
}

std::span<const PriceEntry> shipped_prices() {
    static const std::vector<PriceEntry> table = [] {
        auto t = parse_price_table(shipped_price_text());
        return t ? std::move(*t) : std::vector<PriceEntry>{};
    }();
    return table;
}

std::expected<PriceTable, std::string> PriceTable::build(std::span<const PricingEntry> config,
                                                         std::span<const PriceEntry> shipped) {
    PriceTable t;
    t.entries_.reserve(config.size() + shipped.size());
    for (std::size_t i = 0; i < config.size(); ++i) {
        const PricingEntry& c = config[i];
        PriceEntry e;
        e.model = c.model;
        e.upstream = c.upstream;
        e.origin = Origin::Config;
        const std::pair<std::string_view, std::optional<double>> prices[] = {
            {"input", c.input},
            {"output", c.output},
            {"cached_input", c.cached_input},
            {"cache_write", c.cache_write},
        };
        std::optional<MicroUsdPerMtok> converted[4];
        for (std::size_t k = 0; k < 4; ++k) {
            if (!prices[k].second) continue;
            converted[k] = price_from_usd(*prices[k].second);
            if (!converted[k])
                return std::unexpected(
                    fmt::format("pricing[{}].{} is not a usable price", i, prices[k].first));
        }
        e.price = Price{*converted[0], *converted[1], converted[2], converted[3]};
        t.entries_.push_back(std::move(e));
    }
    t.entries_.insert(t.entries_.end(), shipped.begin(), shipped.end());
    return t;
}

const PriceEntry* PriceTable::resolve(std::string_view model, std::string_view upstream) const {
    const PriceEntry* best = nullptr;
    // Compared as a whole; the earlier entry keeps its place on a tie.
    std::tuple<bool, bool, bool, std::size_t, Match> best_rank{};
    for (const PriceEntry& e : entries_) {
        if (e.upstream && *e.upstream != upstream) continue;
        const auto [how, length] = match(e.model, model);
        if (how == Match::None) continue;
        const std::tuple rank{e.origin == Origin::Config, e.upstream.has_value(), how == Match::Exact, length,
                              how};
        if (best == nullptr || rank > best_rank) {
            best = &e;
            best_rank = rank;
        }
    }
    return best;
}

bool PriceTable::overridden(const PriceEntry& e) const {
    if (e.origin != Origin::Shipped) return false;
    for (const PriceEntry& c : entries_) {
        if (c.origin == Origin::Config && c.model == e.model && c.upstream == e.upstream) return true;
    }
    return false;
}

}  // namespace tollmark::accounting
