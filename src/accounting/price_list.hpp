// The effective price table as `tollmark prices` prints it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounting/prices.hpp"

namespace tollmark::accounting {

// One line per entry, configured ones first, with where each came from: the configuration
// file (`config_file`), or the shipped table with the date and source of the price.
std::string format_price_list(const PriceTable& table, std::string_view config_file);

// The same as a JSON document: {"unit":...,"config":...,"prices":[...]}. Prices are JSON
// numbers written exactly; a price the entry does not set is null. `config_file` is null when
// no configuration was read.
std::string format_price_json(const PriceTable& table, const std::optional<std::string>& config_file);

}  // namespace tollmark::accounting
