// Which keys the file accepts without acting on them, and when a file counts as changing one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config_test_util.hpp"

namespace tollmark {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string_view> changed(std::string_view yaml) {
    return inert_keys_changed(testing::loads(yaml));
}

// One non-default value per inert key: each must be reported under its own name and no other,
// so a name paired with the wrong field shows up here.
TEST(InertKeys, EachChangedKeyIsNamedAlone) {
    struct Case {
        std::string_view key;
        std::string_view yaml;
    };
    const std::vector<Case> cases = {
        {"server.sanitize_tools", "server: {sanitize_tools: true}"},
        {"llm.temperature", "llm: {temperature: 0.7}"},
        {"llm.top_p", "llm: {top_p: 0.5}"},
        {"llm.top_k", "llm: {top_k: 1}"},
        {"llm.repeat_penalty", "llm: {repeat_penalty: 1.0}"},
        {"llm.timeout_secs", "llm: {timeout_secs: 5}"},
        {"routing.local_only_intents", "routing: {local_only_intents: [SHELL]}"},
        {"routing.remote_only_intents", "routing: {remote_only_intents: [CODE]}"},
        {"routing.uncertain_fallback_to_remote", "routing: {uncertain_fallback_to_remote: false}"},
        {"text_compression.max_files_in_listing", "text_compression: {max_files_in_listing: 0}"},
        {"text_compression.max_lines_per_file", "text_compression: {max_lines_per_file: 1}"},
        {"text_compression.max_diff_hunks", "text_compression: {max_diff_hunks: 2}"},
        {"text_compression.include_file_sizes", "text_compression: {include_file_sizes: false}"},
        {"text_compression.include_timestamps", "text_compression: {include_timestamps: true}"},
        {"image_pipeline.enabled", "image_pipeline: {enabled: false}"},
        {"image_pipeline.max_dimension", "image_pipeline: {max_dimension: 512}"},
        {"image_pipeline.jpeg_quality", "image_pipeline: {jpeg_quality: 90}"},
        {"image_pipeline.strip_metadata", "image_pipeline: {strip_metadata: false}"},
        {"image_pipeline.ocr_engine", "image_pipeline: {ocr_engine: other}"},
        {"image_pipeline.ocr_fallback_threshold", "image_pipeline: {ocr_fallback_threshold: 0.5}"},
        {"image_pipeline.vision_caption_max_tokens", "image_pipeline: {vision_caption_max_tokens: 64}"},
        {"image_pipeline.drop_decorative", "image_pipeline: {drop_decorative: false}"},
        {"image_pipeline.allowed_extensions", "image_pipeline: {allowed_extensions: [.png]}"},
        {"image_pipeline.ignored_directories", "image_pipeline: {ignored_directories: []}"},
        {"tool_execution.enabled", "tool_execution: {enabled: false}"},
        {"tool_execution.allowed_commands", "tool_execution: {allowed_commands: [ls]}"},
        {"tool_execution.command_timeout_sec", "tool_execution: {command_timeout_sec: 1}"},
        {"tool_execution.max_output_bytes", "tool_execution: {max_output_bytes: 1}"},
        {"tool_execution.require_confirmation_for", "tool_execution: {require_confirmation_for: [rm, mv]}"},
        {"cache.enabled", "cache: {enabled: false}"},
        {"cache.ttl_minutes", "cache: {ttl_minutes: 1}"},
        {"cache.similarity_threshold", "cache: {similarity_threshold: 0.5}"},
        {"cache.image_hash_cache", "cache: {image_hash_cache: false}"},
        {"cache.cache_dir", "cache: {cache_dir: /tmp/x}"},
        {"logging.format", "logging: {format: json}"},
        {"logging.include_request_id", "logging: {include_request_id: false}"},
    };
    std::set<std::string_view> covered;
    for (const Case& c : cases) {
        EXPECT_THAT(changed(c.yaml), ElementsAre(c.key)) << c.yaml;
        covered.insert(c.key);
    }
    // A key added to the list without a case here fails this test.
    const auto all = inert_keys();
    EXPECT_EQ(covered, std::set<std::string_view>(all.begin(), all.end()));
}

// Defaults, whether written out or left out, and every key that does change behaviour, are
// never reported.
TEST(InertKeys, DefaultsAndLiveKeysAreNotReported) {
    const std::vector<std::string_view> files = {
        "{}",
        // Inert keys written with their default values.
        "llm: {temperature: 0.1, top_p: 0.9, top_k: 40, repeat_penalty: 1.1, timeout_secs: 30}\n"
        "cache: {enabled: true, ttl_minutes: 60, similarity_threshold: 0.92}\n"
        "image_pipeline: {enabled: true, jpeg_quality: 75, allowed_extensions: [.png, .jpg, .jpeg, .gif, "
        ".webp, .bmp]}\n"
        "logging: {format: pretty, include_request_id: true}\n",
        // The confirmation list has two defaults: ["rm"] without the section, [] with it.
        "tool_execution: {enabled: true}",
        "tool_execution: {require_confirmation_for: []}",
        "tool_execution: {require_confirmation_for: [rm]}",
        // Every key that tollmark acts on, changed.
        "server:\n"
        "  bind: \"127.0.0.1:9999\"\n"
        "  upstream_url: \"https://other.example/v1\"\n"
        "  upstream_timeout_secs: 5\n"
        "  cors_allowed_origins: [\"*\"]\n"
        "  allowed_hosts: [proxy.local]\n"
        "llm: {endpoint: \"http://127.0.0.1:1/x\", model: m, max_context: 100}\n"
        "routing: {fast_local_intents: [CODE], confidence_threshold: 0.1}\n"
        "logging: {level: debug, file: logs/tm}\n"
        "upstreams: [{name: a, url: \"https://a.example/v1\", api_key: secret, user_agent: ua, models: "
        "[x]}]\n"
        "api_key_profiles: [{name: p, key: k, chain: [a]}]\n",
    };
    for (std::string_view yaml : files) EXPECT_THAT(changed(yaml), IsEmpty()) << yaml;

    const auto shipped = Config::load_from_file(
        (std::filesystem::path(TOLLMARK_SOURCE_DIR) / "config" / "default.yaml").string());
    ASSERT_TRUE(shipped.has_value()) << shipped.error().debug();
    EXPECT_THAT(inert_keys_changed(*shipped), IsEmpty());
}

// Several at once come in the file format's order, whatever order the file uses; a value
// that equals nothing (NaN) counts as changed.
TEST(InertKeys, SeveralInFormatOrder) {
    EXPECT_THAT(changed("logging: {format: json}\ncache: {enabled: false}\nllm: {temperature: .nan}\n"
                        "server: {sanitize_tools: true}\n"),
                ElementsAre("server.sanitize_tools", "llm.temperature", "cache.enabled", "logging.format"));
}

}  // namespace
}  // namespace tollmark
