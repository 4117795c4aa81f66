/*
 * Supplies the defaults that the configuration records take as member initialisers, the text names
 * of their enums, and two helpers for configured values. The functions keep no state and do not
 * depend on each other. One helper reports a bad model pattern as text, the other clamps a
 * duration.
 */
#include "config/config.hpp"

#include <algorithm>
#include <string>

namespace tollmark {

// Each default is built fresh on every call so that no record shares storage with another.

std::string default_bind() { return "127.0.0.1:8080"; }

// A placeholder host: the user points this at the API they actually use.
std::string default_upstream_url() { return "https://api.openai.com/v1"; }

std::string default_llm_endpoint() { return "http://127.0.0.1:8081/v1/chat/completions"; }

std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }

std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }

std::string default_ocr_engine() { return "tesseract"; }

std::vector<std::string> default_allowed_extensions() {
    return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}

std::vector<std::string> default_ignored_directories() {
    return {"assets", "icons", "images", "img", "static", "public"};
}

std::vector<std::string> default_allowed_commands() {
    return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}

std::string default_cache_dir() { return ".cache/tollmark"; }

std::string default_log_level() { return "info"; }

std::string default_log_format() { return "pretty"; }

std::string default_anthropic_version() { return "2023-06-01"; }

std::string_view upstream_api_name(UpstreamApi api) {
    switch (api) {
        case UpstreamApi::OpenAi: return "openai";
        case UpstreamApi::Anthropic: return "anthropic";
    }
    // Both enumerators return above; this covers a value outside them, which would otherwise run
    // off the end.
    return "openai";
}

std::optional<std::string> model_pattern_problem(std::string_view pattern) {
    if (pattern.empty()) return "must not be empty";
    std::string_view inner = pattern;
    if (inner.starts_with('*')) inner.remove_prefix(1);
    if (inner.ends_with('*')) inner.remove_suffix(1);
    // At most one star is gone from each end by now. "*" also leaves nothing, hence the exemption;
    // "**" ends up empty and is refused here.
    if (pattern != "*" && inner.empty())
        return "'" + std::string(pattern) + "' is only stars; '*' alone matches every model";
    // A star still left is an inner one, as in "gpt-*-mini"; "***" also ends here, with one star
    // over.
    if (inner.find('*') != std::string_view::npos) {
        return "'" + std::string(pattern) + "': a '*' may stand only at the start or the end";
    }
    return std::nullopt;
}

std::string_view budget_period_name(BudgetPeriod p) { return p == BudgetPeriod::Month ? "month" : "day"; }

std::string_view budget_action_name(BudgetAction a) { return a == BudgetAction::Local ? "local" : "refuse"; }

std::chrono::seconds saturating_seconds(std::uint64_t secs) {
    // Keep well inside what steady_clock arithmetic can add to "now" in nanoseconds.
    constexpr std::uint64_t kMax = 100ULL * 365 * 24 * 3600;
    // The minimum is taken while still unsigned, so a huge value cannot turn negative in the cast.
    // The cap is 3,153,600,000 s, about 3.15e18 ns, against a signed 64-bit limit of about
    // 9.22e18.
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

}  // namespace tollmark
