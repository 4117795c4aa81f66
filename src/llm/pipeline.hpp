// The local LLM client and the pipeline object. Both are built from the configuration at
// start-up and held by the server state; no request uses them (requests classify with the
// keyword classifier and send through the shared client).
#pragma once

#include <expected>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http/client.hpp"

namespace tollmark {

class LlmClient {
public:
    static std::expected<LlmClient, Error> create(LlmConfig config);

    const LlmConfig& config() const { return config_; }
    // Settings of its own client: the defaults but for a total limit of llm.timeout_secs.
    const http::ClientSettings& client_settings() const { return settings_; }

private:
    LlmConfig config_;
    http::ClientSettings settings_;
};

struct IntentClassifier {
    LlmClient llm_client;
    RoutingConfig routing;
};

class Pipeline {
public:
    static std::expected<Pipeline, Error> create(Config config);

    const Config& config() const { return config_; }
    const IntentClassifier& intent_classifier() const { return intent_classifier_; }
    const ImagePipelineConfig& image_pipeline() const { return image_pipeline_; }
    const ToolExecutionConfig& tool_execution() const { return tool_execution_; }
    const TextCompressionConfig& text_compression() const { return text_compression_; }

private:
    Pipeline(Config c, IntentClassifier ic)
        : config_(std::move(c)), intent_classifier_(std::move(ic)) {}
    Config config_;
    IntentClassifier intent_classifier_;
    ImagePipelineConfig image_pipeline_;
    ToolExecutionConfig tool_execution_;
    TextCompressionConfig text_compression_;
};

// A duration in whole seconds as the clients take it; values too large for the clock saturate
// (a limit of hundreds of years is no limit).
std::chrono::seconds saturating_seconds(std::uint64_t secs);

}  // namespace tollmark
