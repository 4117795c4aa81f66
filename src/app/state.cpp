/*
 * Prepares what a reload swaps in: price_table can fail and changes nothing, and the table it
 * yields is what with_config takes.
 */
#include "app/state.hpp"

namespace tollmark {

AppState AppState::with_config(Config next, std::shared_ptr<const accounting::PriceTable> table) const {
    AppState state = *this;
    state.config = std::move(next);
    state.prices = std::move(table);
    // The copy shares this object, so the call also reaches states handed out earlier.
    if (state.budgets) state.budgets->configure(state.config);
    return state;
}

std::expected<std::shared_ptr<const accounting::PriceTable>, Error> price_table(const Config& config) {
    auto table = accounting::PriceTable::build(config.pricing, accounting::shipped_prices());
    if (!table) return std::unexpected(Error::config(ConfigError::validation(table.error())));
    return std::make_shared<const accounting::PriceTable>(std::move(*table));
}

}  // namespace tollmark
