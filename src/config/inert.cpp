// The keys that the file format keeps for existing files and that this version does not act on.
#include <array>

#include "config/config.hpp"

namespace tollmark {
namespace {

using Differs = bool (*)(const Config& c, const Config& defaults);

struct InertKey {
    std::string_view name;
    Differs differs;
};

// A NaN read from the file is unequal to every default, so it counts as changed.
template <auto Section, auto Field>
bool differs(const Config& c, const Config& defaults) {
    return c.*Section.*Field != defaults.*Section.*Field;
}

bool confirmation_list_differs(const Config& c, const Config& defaults) {
    const auto& v = c.tool_execution.require_confirmation_for;
    return v != defaults.tool_execution.require_confirmation_for &&
           v != ToolExecutionConfig{}.require_confirmation_for;
}

// Before adding a key here, check that nothing but the loader (and the pipeline object's
// copy) reads it; once a request path does, the key leaves this table.
constexpr std::array kInert{
    InertKey{"server.sanitize_tools", differs<&Config::server, &ServerConfig::sanitize_tools>},

    InertKey{"llm.temperature", differs<&Config::llm, &LlmConfig::temperature>},
    InertKey{"llm.top_p", differs<&Config::llm, &LlmConfig::top_p>},
    InertKey{"llm.top_k", differs<&Config::llm, &LlmConfig::top_k>},
    InertKey{"llm.repeat_penalty", differs<&Config::llm, &LlmConfig::repeat_penalty>},
    // Sets the time limit of the local LLM client, which no request uses: local requests go
    // through the shared client and its server.upstream_timeout_secs.
    InertKey{"llm.timeout_secs", differs<&Config::llm, &LlmConfig::timeout_secs>},

    InertKey{"routing.local_only_intents", differs<&Config::routing, &RoutingConfig::local_only_intents>},
    InertKey{"routing.remote_only_intents", differs<&Config::routing, &RoutingConfig::remote_only_intents>},
    InertKey{"routing.uncertain_fallback_to_remote",
             differs<&Config::routing, &RoutingConfig::uncertain_fallback_to_remote>},

    InertKey{"text_compression.max_files_in_listing",
             differs<&Config::text_compression, &TextCompressionConfig::max_files_in_listing>},
    InertKey{"text_compression.max_lines_per_file",
             differs<&Config::text_compression, &TextCompressionConfig::max_lines_per_file>},
    InertKey{"text_compression.max_diff_hunks",
             differs<&Config::text_compression, &TextCompressionConfig::max_diff_hunks>},
    InertKey{"text_compression.include_file_sizes",
             differs<&Config::text_compression, &TextCompressionConfig::include_file_sizes>},
    InertKey{"text_compression.include_timestamps",
             differs<&Config::text_compression, &TextCompressionConfig::include_timestamps>},

    // `enabled` is echoed on /stats (image_pipeline_enabled) and switches nothing.
    InertKey{"image_pipeline.enabled", differs<&Config::image_pipeline, &ImagePipelineConfig::enabled>},
    InertKey{"image_pipeline.max_dimension",
             differs<&Config::image_pipeline, &ImagePipelineConfig::max_dimension>},
    InertKey{"image_pipeline.jpeg_quality",
             differs<&Config::image_pipeline, &ImagePipelineConfig::jpeg_quality>},
    InertKey{"image_pipeline.strip_metadata",
             differs<&Config::image_pipeline, &ImagePipelineConfig::strip_metadata>},
    InertKey{"image_pipeline.ocr_engine", differs<&Config::image_pipeline, &ImagePipelineConfig::ocr_engine>},
    InertKey{"image_pipeline.ocr_fallback_threshold",
             differs<&Config::image_pipeline, &ImagePipelineConfig::ocr_fallback_threshold>},
    InertKey{"image_pipeline.vision_caption_max_tokens",
             differs<&Config::image_pipeline, &ImagePipelineConfig::vision_caption_max_tokens>},
    InertKey{"image_pipeline.drop_decorative",
             differs<&Config::image_pipeline, &ImagePipelineConfig::drop_decorative>},
    InertKey{"image_pipeline.allowed_extensions",
             differs<&Config::image_pipeline, &ImagePipelineConfig::allowed_extensions>},
    InertKey{"image_pipeline.ignored_directories",
             differs<&Config::image_pipeline, &ImagePipelineConfig::ignored_directories>},

    // `enabled` is echoed on /stats (tool_execution_enabled); nothing is ever executed.
    InertKey{"tool_execution.enabled", differs<&Config::tool_execution, &ToolExecutionConfig::enabled>},
    InertKey{"tool_execution.allowed_commands",
             differs<&Config::tool_execution, &ToolExecutionConfig::allowed_commands>},
    InertKey{"tool_execution.command_timeout_sec",
             differs<&Config::tool_execution, &ToolExecutionConfig::command_timeout_sec>},
    InertKey{"tool_execution.max_output_bytes",
             differs<&Config::tool_execution, &ToolExecutionConfig::max_output_bytes>},
    InertKey{"tool_execution.require_confirmation_for", confirmation_list_differs},

    InertKey{"cache.enabled", differs<&Config::cache, &CacheConfig::enabled>},
    InertKey{"cache.ttl_minutes", differs<&Config::cache, &CacheConfig::ttl_minutes>},
    InertKey{"cache.similarity_threshold", differs<&Config::cache, &CacheConfig::similarity_threshold>},
    InertKey{"cache.image_hash_cache", differs<&Config::cache, &CacheConfig::image_hash_cache>},
    InertKey{"cache.cache_dir", differs<&Config::cache, &CacheConfig::cache_dir>},

    // The console and file line layout is fixed whatever these say.
    InertKey{"logging.format", differs<&Config::logging, &LoggingConfig::format>},
    InertKey{"logging.include_request_id", differs<&Config::logging, &LoggingConfig::include_request_id>},
};

constexpr auto kInertNames = [] {
    std::array<std::string_view, kInert.size()> names{};
    for (std::size_t i = 0; i < kInert.size(); ++i) names[i] = kInert[i].name;
    return names;
}();

}  // namespace

std::span<const std::string_view> inert_keys() { return kInertNames; }

std::vector<std::string_view> inert_keys_changed(const Config& c) {
    const Config defaults;
    std::vector<std::string_view> out;
    for (const InertKey& k : kInert) {
        if (k.differs(c, defaults)) out.push_back(k.name);
    }
    return out;
}

}  // namespace tollmark
