// Which keys differ between two configurations: what a reload reports. Every key of the file
// format is listed here in file order; the fallback at the end catches one that is not.
#include <string_view>

#include <fmt/format.h>

#include "config/config.hpp"

namespace tollmark {
namespace {

template <class S, class M>
struct Key {
    std::string_view name;
    M S::* member;
};

template <class S, class M>
constexpr Key<S, M> key(std::string_view name, M S::* member) {
    return {name, member};
}

template <class S, class... M>
void compare(std::vector<std::string>& out, std::string_view prefix, const S& a, const S& b,
             Key<S, M>... keys) {
    (((a.*keys.member != b.*keys.member) ? out.push_back(fmt::format("{}.{}", prefix, keys.name)) : void()),
     ...);
}

// Entries at the same index are compared key by key; the longer list's extra entries are
// named as added or removed.
template <class S, class... M>
void compare_list(std::vector<std::string>& out, std::string_view name, const std::vector<S>& a,
                  const std::vector<S>& b, Key<S, M>... keys) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        compare(out, fmt::format("{}[{}]", name, i), a[i], b[i], keys...);
    for (std::size_t i = common; i < a.size(); ++i) out.push_back(fmt::format("{}[{}] removed", name, i));
    for (std::size_t i = common; i < b.size(); ++i) out.push_back(fmt::format("{}[{}] added", name, i));
}

}  // namespace

std::vector<std::string> changed_keys(const Config& a, const Config& b) {
    std::vector<std::string> out;
    using S = ServerConfig;
    compare(out, "server", a.server, b.server, key("bind", &S::bind), key("upstream_url", &S::upstream_url),
            key("upstream_timeout_secs", &S::upstream_timeout_secs),
            key("stream_idle_timeout_secs", &S::stream_idle_timeout_secs),
            key("shutdown_grace_secs", &S::shutdown_grace_secs), key("sanitize_tools", &S::sanitize_tools),
            key("cors_allowed_origins", &S::cors_allowed_origins), key("allowed_hosts", &S::allowed_hosts),
            key("max_answer_bytes", &S::max_answer_bytes), key("max_connections", &S::max_connections));
    using L = LlmConfig;
    compare(out, "llm", a.llm, b.llm, key("endpoint", &L::endpoint),
            key("responses_endpoint", &L::responses_endpoint),
            key("messages_endpoint", &L::messages_endpoint), key("model", &L::model),
            key("max_context", &L::max_context), key("temperature", &L::temperature), key("top_p", &L::top_p),
            key("top_k", &L::top_k), key("repeat_penalty", &L::repeat_penalty),
            key("timeout_secs", &L::timeout_secs));
    using R = RoutingConfig;
    compare(out, "routing", a.routing, b.routing, key("local_only_intents", &R::local_only_intents),
            key("remote_only_intents", &R::remote_only_intents),
            key("fast_local_intents", &R::fast_local_intents),
            key("confidence_threshold", &R::confidence_threshold),
            key("uncertain_fallback_to_remote", &R::uncertain_fallback_to_remote));
    using T = TextCompressionConfig;
    compare(out, "text_compression", a.text_compression, b.text_compression,
            key("max_files_in_listing", &T::max_files_in_listing),
            key("max_lines_per_file", &T::max_lines_per_file), key("max_diff_hunks", &T::max_diff_hunks),
            key("include_file_sizes", &T::include_file_sizes),
            key("include_timestamps", &T::include_timestamps));
    using I = ImagePipelineConfig;
    compare(out, "image_pipeline", a.image_pipeline, b.image_pipeline, key("enabled", &I::enabled),
            key("max_dimension", &I::max_dimension), key("jpeg_quality", &I::jpeg_quality),
            key("strip_metadata", &I::strip_metadata), key("ocr_engine", &I::ocr_engine),
            key("ocr_fallback_threshold", &I::ocr_fallback_threshold),
            key("vision_caption_max_tokens", &I::vision_caption_max_tokens),
            key("drop_decorative", &I::drop_decorative), key("allowed_extensions", &I::allowed_extensions),
            key("ignored_directories", &I::ignored_directories));
    using X = ToolExecutionConfig;
    compare(out, "tool_execution", a.tool_execution, b.tool_execution, key("enabled", &X::enabled),
            key("allowed_commands", &X::allowed_commands),
            key("command_timeout_sec", &X::command_timeout_sec),
            key("max_output_bytes", &X::max_output_bytes),
            key("require_confirmation_for", &X::require_confirmation_for));
    using C = CacheConfig;
    compare(out, "cache", a.cache, b.cache, key("enabled", &C::enabled), key("ttl_minutes", &C::ttl_minutes),
            key("similarity_threshold", &C::similarity_threshold),
            key("image_hash_cache", &C::image_hash_cache), key("cache_dir", &C::cache_dir));
    using G = LoggingConfig;
    compare(out, "logging", a.logging, b.logging, key("level", &G::level), key("format", &G::format),
            key("file", &G::file), key("include_request_id", &G::include_request_id));
    using Q = UsageConfig;
    compare(out, "usage", a.usage, b.usage, key("ledger", &Q::ledger),
            key("retention_days", &Q::retention_days));
    using U = UpstreamConfig;
    compare_list(out, "upstreams", a.upstreams, b.upstreams, key("name", &U::name), key("url", &U::url),
                 key("api_key", &U::api_key), key("user_agent", &U::user_agent), key("models", &U::models),
                 key("api", &U::api), key("anthropic_version", &U::anthropic_version));
    using P = ApiKeyProfile;
    compare_list(out, "api_key_profiles", a.api_key_profiles, b.api_key_profiles, key("name", &P::name),
                 key("key", &P::key), key("chain", &P::chain));
    using M = PricingEntry;
    compare_list(out, "pricing", a.pricing, b.pricing, key("model", &M::model), key("upstream", &M::upstream),
                 key("input", &M::input), key("output", &M::output), key("cached_input", &M::cached_input),
                 key("cache_write", &M::cache_write));
    using B = BudgetConfig;
    compare_list(out, "budgets", a.budgets, b.budgets, key("limit_usd", &B::limit_usd),
                 key("period", &B::period), key("profile", &B::profile), key("action", &B::action));
    // A key added to the records but not above still shows that something changed. (A NaN,
    // unequal to itself, is already named above.)
    if (out.empty() && !(a == b)) out.push_back("(a setting not named here)");
    return out;
}

}  // namespace tollmark
