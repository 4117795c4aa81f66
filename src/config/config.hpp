// The configuration: one plain, read-only value per process. Every record has the defaults of
// the configuration reference; `Config::load` finds, reads and validates the YAML file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace tollmark {

std::string default_bind();
std::string default_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::vector<std::string> default_fast_local_intents();
std::string default_ocr_engine();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();
// The "anthropic-version" an `api: anthropic` upstream gets when neither the client nor the
// configuration names one.
std::string default_anthropic_version();

struct ServerConfig {
    std::string bind = default_bind();
    std::string upstream_url = default_upstream_url();
    std::uint64_t upstream_timeout_secs = 120;
    // A relayed event stream is cut when nothing arrives for this long; until its head arrives
    // it is bounded by upstream_timeout_secs like any request.
    std::uint64_t stream_idle_timeout_secs = 120;
    // How long a stop waits for open streams before it ends them.
    std::uint64_t shutdown_grace_secs = 30;
    bool sanitize_tools = false;
    // Browser origins allowed to read answers. Absent: loopback origins only. ["*"]: any origin.
    std::optional<std::vector<std::string>> cors_allowed_origins;
    // Host header values accepted in addition to loopback names. Absent: check only on a
    // loopback bind. ["*"]: no check.
    std::optional<std::vector<std::string>> allowed_hosts;
    // The most bytes of an answer that is read whole (every answer that is not relayed as a
    // stream); a larger one ends its exchange with 502.
    std::uint64_t max_answer_bytes = std::uint64_t{64} << 20;
    // The most client connections open at once; the listener waits while they are all open.
    // Absent: derived from the descriptor limit (`connection_limit` in server/state.hpp).
    std::optional<std::uint64_t> max_connections;

    bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
    std::string endpoint = default_llm_endpoint();
    // The local server's full responses URL. Absent: /v1/responses requests always go remote
    // unless they name the local model.
    std::optional<std::string> responses_endpoint;
    // The local server's full Messages API URL. Absent: /v1/messages requests always go remote
    // unless they name the local model.
    std::optional<std::string> messages_endpoint;
    std::string model = default_model();
    std::uint64_t max_context = 8192;
    float temperature = 0.1f;
    float top_p = 0.9f;
    std::uint32_t top_k = 40;
    float repeat_penalty = 1.1f;
    std::uint64_t timeout_secs = 30;

    bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
    std::vector<std::string> local_only_intents;
    std::vector<std::string> remote_only_intents;
    std::vector<std::string> fast_local_intents = default_fast_local_intents();
    float confidence_threshold = 0.8f;
    bool uncertain_fallback_to_remote = true;

    bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
    std::uint64_t max_files_in_listing = 20;
    std::uint64_t max_lines_per_file = 50;
    std::uint64_t max_diff_hunks = 10;
    bool include_file_sizes = true;
    bool include_timestamps = false;

    bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
    bool enabled = true;
    std::uint32_t max_dimension = 1024;
    std::uint8_t jpeg_quality = 75;
    bool strip_metadata = true;
    std::string ocr_engine = default_ocr_engine();
    float ocr_fallback_threshold = 0.3f;
    std::uint32_t vision_caption_max_tokens = 128;
    bool drop_decorative = true;
    std::vector<std::string> allowed_extensions = default_allowed_extensions();
    std::vector<std::string> ignored_directories = default_ignored_directories();

    bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
    bool enabled = true;
    std::vector<std::string> allowed_commands = default_allowed_commands();
    std::uint64_t command_timeout_sec = 30;
    std::uint64_t max_output_bytes = 65536;
    // Empty when the section is present without the key; ["rm"] when the section is absent
    // (Config's default sets that).
    std::vector<std::string> require_confirmation_for;

    bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
    bool enabled = true;
    std::uint64_t ttl_minutes = 60;
    float similarity_threshold = 0.92f;
    bool image_hash_cache = true;
    std::string cache_dir = default_cache_dir();

    bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
    std::string level = default_log_level();
    std::string format = default_log_format();
    std::optional<std::string> file;
    bool include_request_id = true;

    bool operator==(const LoggingConfig&) const = default;
};

// The usage ledger: one row per answered request, kept in an SQLite file.
struct UsageConfig {
    bool ledger_enabled = true;
    // The ledger file; when absent, usage.db in the user's state directory
    // ($XDG_STATE_HOME/tollmark, else ~/.local/state/tollmark).
    std::optional<std::string> ledger;
    // Rows older than this many days are deleted (once a day); 0 keeps every row.
    std::uint64_t retention_days = 90;

    bool operator==(const UsageConfig&) const = default;
};

// The protocol an upstream speaks, which decides how its key is sent.
enum class UpstreamApi : std::uint8_t {
    OpenAi,     // "openai": "Authorization: Bearer <key>"
    Anthropic,  // "anthropic": "x-api-key: <key>", and an "anthropic-version" header
};

// "openai", "anthropic": the names the file uses.
std::string_view upstream_api_name(UpstreamApi api);

struct UpstreamConfig {
    std::string name;
    std::string url;
    std::optional<std::string> api_key;  // credential: never logged or reported
    std::optional<std::string> user_agent;
    std::vector<std::string> models;
    UpstreamApi api = UpstreamApi::OpenAi;
    // Sent as "anthropic-version" when the client sends none. Absent: default_anthropic_version()
    // for an `api: anthropic` upstream, nothing for the others.
    std::optional<std::string> anthropic_version;

    bool operator==(const UpstreamConfig&) const = default;
};

struct ApiKeyProfile {
    std::string name;
    std::string key;  // credential: never logged or reported
    std::vector<std::string> chain;

    bool operator==(const ApiKeyProfile&) const = default;
};

// A price the configuration sets for one model, or for the models a pattern names ("gpt-5*",
// "*-mini", "*"), optionally at one upstream only. US dollars per million tokens. These
// override and add to the shipped table (src/accounting).
struct PricingEntry {
    std::string model;
    std::optional<std::string> upstream;  // the name of a configured upstream
    double input = 0;
    double output = 0;
    // Absent: those tokens are charged at the input price.
    std::optional<double> cached_input;
    std::optional<double> cache_write;

    bool operator==(const PricingEntry&) const = default;
};

// The most a price may be, in US dollars per million tokens: far above any published price,
// and low enough that no token count of one answer overflows the cost arithmetic.
inline constexpr double kMaxPricePerMillionTokens = 10000;

// What is wrong with a model name or pattern of the `pricing` section, if anything. A `*` may
// stand at the start, at the end, or both ("*" alone matches every model).
std::optional<std::string> model_pattern_problem(std::string_view pattern);

// A limit on what requests may spend in a UTC calendar day or month: all requests, or those
// of one key profile. At the limit, `action` decides: refuse with 429, or answer locally.
enum class BudgetPeriod : std::uint8_t { Day, Month };
enum class BudgetAction : std::uint8_t { Refuse, Local };

struct BudgetConfig {
    double limit_usd = 0;  // more than 0, at most kMaxBudgetUsd, at most six decimal places
    BudgetPeriod period = BudgetPeriod::Day;
    std::optional<std::string> profile;  // the name of an api_key_profiles entry; absent: all requests
    BudgetAction action = BudgetAction::Refuse;

    bool operator==(const BudgetConfig&) const = default;
};

// The largest budget limit, in US dollars: far above any real one, and low enough that spend
// and limit add up without overflow in pico-dollars.
inline constexpr double kMaxBudgetUsd = 1'000'000;

std::string_view budget_period_name(BudgetPeriod p);  // "day", "month"
std::string_view budget_action_name(BudgetAction a);  // "refuse", "local"

struct UpstreamSelection {
    std::string url;
    std::optional<std::string> api_key;
    std::optional<std::string> user_agent;
    // The upstream's name; empty for the default selection (`server.upstream_url`).
    std::string name;
    // How the key is sent (OpenAi for the default selection).
    UpstreamApi api = UpstreamApi::OpenAi;
    // The "anthropic-version" to send when the client sends none: the upstream's setting, else
    // default_anthropic_version() for an `api: anthropic` upstream; absent for the others.
    std::optional<std::string> anthropic_version;

    bool operator==(const UpstreamSelection&) const = default;
};

struct Config {
    ServerConfig server;
    LlmConfig llm;
    RoutingConfig routing;
    TextCompressionConfig text_compression;
    ImagePipelineConfig image_pipeline;
    ToolExecutionConfig tool_execution{.require_confirmation_for = {"rm"}};
    CacheConfig cache;
    LoggingConfig logging;
    UsageConfig usage;
    std::vector<UpstreamConfig> upstreams;
    std::vector<ApiKeyProfile> api_key_profiles;
    std::vector<PricingEntry> pricing;
    std::vector<BudgetConfig> budgets;

    // Member by member (a NaN float is unequal to itself, as ever).
    bool operator==(const Config&) const = default;

    // Search order: `path`, then "config/default.yaml", then the per-user config.yaml.
    // Info events about a fallback file are returned through `notes` (logging is not set up
    // yet when this runs); each note is one message text. `source`, when given, receives the
    // file the search settled on, also when reading that file then fails; it is left alone
    // when no file is found.
    static std::expected<Config, ConfigError> load(const std::string& path,
                                                   std::vector<std::string>* notes = nullptr,
                                                   std::string* source = nullptr);
    static std::expected<Config, ConfigError> load_from_file(const std::string& path);
    // Maps and validates YAML text (what load_from_file does after reading the file).
    static std::expected<Config, ConfigError> from_yaml(std::string_view text);

    UpstreamSelection resolve_upstream(std::string_view model,
                                       const std::optional<std::string_view>& client_token) const;
};

// Keys of the file format that this version accepts, defaults and validates but does not act
// on, as "section.key" in file order. They keep loading so that existing files still work.
std::span<const std::string_view> inert_keys();

// The inert keys whose value in `c` differs from its built-in default (what a file that omits
// the key gets), in file order. Names only: values are never part of the answer.
// tool_execution.require_confirmation_for has two defaults, ["rm"] without the section and []
// with it; either counts as the default.
std::vector<std::string_view> inert_keys_changed(const Config& c);

// The keys whose values differ between two configurations, in file order: "section.key",
// "upstreams[1].api_key" for a key of a list entry, "upstreams[2] added" / "upstreams[2]
// removed" when the lists differ in length. Names only: values are never part of the answer.
std::vector<std::string> changed_keys(const Config& before, const Config& after);

// Free-function spelling of Config::resolve_upstream.
inline UpstreamSelection resolve_upstream(const Config& c, std::string_view model,
                                          const std::optional<std::string_view>& client_token) {
    return c.resolve_upstream(model, client_token);
}

// Values derived from the client's request (see resolve.cpp).
// The `authorization` header value, kept only when every byte is a tab or 0x20..0x7E.
std::optional<std::string_view> client_authorization_value(std::string_view header_value);
// The text after a leading "Bearer " or "bearer ", possibly empty.
std::optional<std::string_view> client_token(const std::optional<std::string_view>& authorization);
// Name of the first profile whose key equals the token.
std::optional<std::string> profile_name(const Config& c, const std::optional<std::string_view>& token);

// How an outgoing upstream request is authorised.
struct OutgoingAuth {
    std::optional<std::string> authorization;  // header value
    std::string_view source;                   // "upstream-config", "client-passthrough", "none"
};
OutgoingAuth outgoing_auth(const UpstreamSelection& sel,
                           const std::optional<std::string_view>& client_authorization);

// A duration in whole seconds as the clients and timers take it; values too large for the clock
// saturate (a limit of hundreds of years is no limit).
std::chrono::seconds saturating_seconds(std::uint64_t secs);

}  // namespace tollmark
