#include "llm/pipeline.hpp"

#include <limits>

namespace tollmark {

std::chrono::seconds saturating_seconds(std::uint64_t secs) {
    // Keep well inside what steady_clock arithmetic can add to "now" in nanoseconds.
    constexpr std::uint64_t kMax = 100ULL * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

std::expected<LlmClient, Error> LlmClient::create(LlmConfig config) {
    LlmClient c;
    c.settings_.total_timeout = saturating_seconds(config.timeout_secs);
    c.config_ = std::move(config);
    return c;
}

std::expected<Pipeline, Error> Pipeline::create(Config config) {
    auto llm = LlmClient::create(config.llm);
    if (!llm) return std::unexpected(std::move(llm.error()));
    IntentClassifier ic{std::move(*llm), config.routing};
    Pipeline p(std::move(config), std::move(ic));
    p.image_pipeline_ = p.config_.image_pipeline;
    p.tool_execution_ = p.config_.tool_execution;
    p.text_compression_ = p.config_.text_compression;
    return p;
}

}  // namespace tollmark
