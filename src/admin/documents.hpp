// The read-only documents: the model list, the health answer, the statistics and the metrics.
// Every JSON object lists its members in ascending byte order of their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "accounting/stats.hpp"
#include "app/state.hpp"
#include "config/config.hpp"
#include "http/message/message.hpp"

namespace tollmark {

std::string build_models_list(const Config& config);
// The entry of `id` in that list, when it is listed.
std::optional<std::string> build_model_object(const Config& config, std::string_view id);
const std::string& health_json();
std::string build_stats_json(const Config& config, std::uint64_t requests_processed, const Stats& stats);

// GET /v1/models/{id}: the model's entry of the model list, or 404 with a JSON error body.
http::ServerResponse model_lookup(const Config& config, std::string_view path);
// GET /stats: the statistics of every thread added up.
http::ServerResponse stats_page(const AppState& state);
// GET /metrics: the metrics in the Prometheus text format, with the ledger's counts.
http::ServerResponse metrics_page(const AppState& state);

}  // namespace tollmark
