// The three read-only documents: the model list, the health answer and the statistics.
// Every object lists its members in ascending byte order of their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "server/stats.hpp"

namespace tollmark {

std::string build_models_list(const Config& config);
// The entry of `id` in that list, when it is listed.
std::optional<std::string> build_model_object(const Config& config, std::string_view id);
const std::string& health_json();
std::string build_stats_json(const Config& config, std::uint64_t requests_processed, const Stats& stats);

}  // namespace tollmark
