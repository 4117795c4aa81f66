#include "config/keys.hpp"

#include <array>

namespace tollmark {
namespace {

template <auto Section, auto Field>
constexpr ConfigKey key(std::string_view name, Reload reload = Reload::Live, Use use = Use::Used) {
    return {name, reload, use,
            // A NaN read from the file is unequal to every value, so it counts as changed.
            [](const Config& a, const Config& b) { return a.*Section.*Field != b.*Section.*Field; },
            [](const Config& c) {
                static const Config defaults;
                return c.*Section.*Field != defaults.*Section.*Field;
            },
            [](Config& next, const Config& running) { next.*Section.*Field = running.*Section.*Field; }};
}

// `usage.ledger` sets two members: the file and whether there is one.
constexpr ConfigKey ledger_key() {
    return {"usage.ledger",
            Reload::Restart,
            Use::Used,
            [](const Config& a, const Config& b) {
                return a.usage.ledger != b.usage.ledger || a.usage.ledger_enabled != b.usage.ledger_enabled;
            },
            [](const Config& c) { return c.usage.ledger.has_value() || !c.usage.ledger_enabled; },
            [](Config& next, const Config& running) {
                next.usage.ledger = running.usage.ledger;
                next.usage.ledger_enabled = running.usage.ledger_enabled;
            }};
}

// The confirmation list's built-in default differs from an empty section's: either counts as
// not set.
constexpr ConfigKey confirmation_key() {
    constexpr auto Section = &Config::tool_execution;
    constexpr auto Field = &ToolExecutionConfig::require_confirmation_for;
    ConfigKey k = key<Section, Field>("tool_execution.require_confirmation_for", Reload::Live, Use::Inert);
    k.set_in = [](const Config& c) {
        const auto& v = c.tool_execution.require_confirmation_for;
        return v != Config{}.tool_execution.require_confirmation_for &&
               v != ToolExecutionConfig{}.require_confirmation_for;
    };
    return k;
}

using S = ServerConfig;
using L = LlmConfig;
using R = RoutingConfig;
using T = TextCompressionConfig;
using I = ImagePipelineConfig;
using X = ToolExecutionConfig;
using C = CacheConfig;
using G = LoggingConfig;
using Q = UsageConfig;
constexpr auto kRestart = Reload::Restart;
constexpr auto kLive = Reload::Live;
constexpr auto kInert = Use::Inert;

// In file order. Restart-only: what start-up built depends on them (the listener and its
// connection limit, the shared client with its pools and answer limit, the log file, the
// ledger). Inert: the file format keeps them for existing files; before a key leaves the inert
// ones, check that a request path reads it.
const std::array kKeys{
    key<&Config::server, &S::bind>("server.bind", kRestart),
    key<&Config::server, &S::upstream_url>("server.upstream_url"),
    key<&Config::server, &S::upstream_timeout_secs>("server.upstream_timeout_secs", kRestart),
    key<&Config::server, &S::stream_idle_timeout_secs>("server.stream_idle_timeout_secs"),
    key<&Config::server, &S::shutdown_grace_secs>("server.shutdown_grace_secs"),
    key<&Config::server, &S::sanitize_tools>("server.sanitize_tools", kLive, kInert),
    key<&Config::server, &S::cors_allowed_origins>("server.cors_allowed_origins"),
    key<&Config::server, &S::allowed_hosts>("server.allowed_hosts"),
    key<&Config::server, &S::max_answer_bytes>("server.max_answer_bytes", kRestart),
    key<&Config::server, &S::max_connections>("server.max_connections", kRestart),

    key<&Config::llm, &L::endpoint>("llm.endpoint"),
    key<&Config::llm, &L::responses_endpoint>("llm.responses_endpoint"),
    key<&Config::llm, &L::messages_endpoint>("llm.messages_endpoint"),
    key<&Config::llm, &L::model>("llm.model"),
    key<&Config::llm, &L::max_context>("llm.max_context"),
    key<&Config::llm, &L::temperature>("llm.temperature", kLive, kInert),
    key<&Config::llm, &L::top_p>("llm.top_p", kLive, kInert),
    key<&Config::llm, &L::top_k>("llm.top_k", kLive, kInert),
    key<&Config::llm, &L::repeat_penalty>("llm.repeat_penalty", kLive, kInert),
    // Sets the time limit of the local LLM client, which no request uses: local requests go
    // through the shared client and its server.upstream_timeout_secs.
    key<&Config::llm, &L::timeout_secs>("llm.timeout_secs", kLive, kInert),

    key<&Config::routing, &R::local_only_intents>("routing.local_only_intents", kLive, kInert),
    key<&Config::routing, &R::remote_only_intents>("routing.remote_only_intents", kLive, kInert),
    key<&Config::routing, &R::fast_local_intents>("routing.fast_local_intents"),
    key<&Config::routing, &R::confidence_threshold>("routing.confidence_threshold"),
    key<&Config::routing, &R::uncertain_fallback_to_remote>("routing.uncertain_fallback_to_remote", kLive,
                                                            kInert),

    key<&Config::text_compression, &T::max_files_in_listing>("text_compression.max_files_in_listing", kLive,
                                                             kInert),
    key<&Config::text_compression, &T::max_lines_per_file>("text_compression.max_lines_per_file", kLive,
                                                           kInert),
    key<&Config::text_compression, &T::max_diff_hunks>("text_compression.max_diff_hunks", kLive, kInert),
    key<&Config::text_compression, &T::include_file_sizes>("text_compression.include_file_sizes", kLive,
                                                           kInert),
    key<&Config::text_compression, &T::include_timestamps>("text_compression.include_timestamps", kLive,
                                                           kInert),

    // `enabled` is echoed on /stats (image_pipeline_enabled) and switches nothing.
    key<&Config::image_pipeline, &I::enabled>("image_pipeline.enabled", kLive, kInert),
    key<&Config::image_pipeline, &I::max_dimension>("image_pipeline.max_dimension", kLive, kInert),
    key<&Config::image_pipeline, &I::jpeg_quality>("image_pipeline.jpeg_quality", kLive, kInert),
    key<&Config::image_pipeline, &I::strip_metadata>("image_pipeline.strip_metadata", kLive, kInert),
    key<&Config::image_pipeline, &I::ocr_engine>("image_pipeline.ocr_engine", kLive, kInert),
    key<&Config::image_pipeline, &I::ocr_fallback_threshold>("image_pipeline.ocr_fallback_threshold", kLive,
                                                             kInert),
    key<&Config::image_pipeline, &I::vision_caption_max_tokens>("image_pipeline.vision_caption_max_tokens",
                                                                kLive, kInert),
    key<&Config::image_pipeline, &I::drop_decorative>("image_pipeline.drop_decorative", kLive, kInert),
    key<&Config::image_pipeline, &I::allowed_extensions>("image_pipeline.allowed_extensions", kLive, kInert),
    key<&Config::image_pipeline, &I::ignored_directories>("image_pipeline.ignored_directories", kLive,
                                                          kInert),

    // `enabled` is echoed on /stats (tool_execution_enabled); nothing is ever executed.
    key<&Config::tool_execution, &X::enabled>("tool_execution.enabled", kLive, kInert),
    key<&Config::tool_execution, &X::allowed_commands>("tool_execution.allowed_commands", kLive, kInert),
    key<&Config::tool_execution, &X::command_timeout_sec>("tool_execution.command_timeout_sec", kLive,
                                                          kInert),
    key<&Config::tool_execution, &X::max_output_bytes>("tool_execution.max_output_bytes", kLive, kInert),
    confirmation_key(),

    key<&Config::cache, &C::enabled>("cache.enabled", kLive, kInert),
    key<&Config::cache, &C::ttl_minutes>("cache.ttl_minutes", kLive, kInert),
    key<&Config::cache, &C::similarity_threshold>("cache.similarity_threshold", kLive, kInert),
    key<&Config::cache, &C::image_hash_cache>("cache.image_hash_cache", kLive, kInert),
    key<&Config::cache, &C::cache_dir>("cache.cache_dir", kLive, kInert),

    key<&Config::logging, &G::level>("logging.level"),
    // The console and file line layout is fixed whatever these say.
    key<&Config::logging, &G::format>("logging.format", kLive, kInert),
    key<&Config::logging, &G::file>("logging.file", kRestart),
    key<&Config::logging, &G::include_request_id>("logging.include_request_id", kLive, kInert),

    ledger_key(),
    key<&Config::usage, &Q::retention_days>("usage.retention_days", kRestart),
};

}  // namespace

std::span<const ConfigKey> config_keys() { return kKeys; }

}  // namespace tollmark
