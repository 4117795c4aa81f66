// Reading YAML text into Config: scalar types, repeated keys, merge keys, defaults and
// hostile input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config_test_util.hpp"

namespace tollmark {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using tollmark::testing::fails;
using tollmark::testing::loads;

std::string repeat(std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Defaults

TEST(ConfigDefaults, EmptyMappingYieldsEveryDefault) {
    const Config c = loads("{}");
    EXPECT_EQ(c, Config{});
    EXPECT_TRUE(c.upstreams.empty());
    EXPECT_TRUE(c.api_key_profiles.empty());
    EXPECT_EQ(c.tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
    EXPECT_FALSE(c.server.cors_allowed_origins.has_value());
    EXPECT_FALSE(c.server.allowed_hosts.has_value());
    EXPECT_FALSE(c.logging.file.has_value());
}

// The documented defaults, checked against the literal values rather than the functions that
// produce them.
TEST(ConfigDefaults, MatchTheDocumentedValues) {
    const Config c;
    EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
    EXPECT_EQ(c.server.upstream_url, "https://api.openai.com/v1");
    EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
    EXPECT_EQ(c.server.stream_idle_timeout_secs, 120u);
    EXPECT_EQ(c.server.shutdown_grace_secs, 30u);
    EXPECT_FALSE(c.server.sanitize_tools);
    EXPECT_EQ(c.server.max_answer_bytes, 67108864u);
    EXPECT_FALSE(c.server.max_connections.has_value());
    EXPECT_EQ(c.llm.endpoint, "http://127.0.0.1:8081/v1/chat/completions");
    EXPECT_FALSE(c.llm.responses_endpoint.has_value());
    EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
    EXPECT_EQ(c.llm.max_context, 8192u);
    EXPECT_EQ(c.llm.top_k, 40u);
    EXPECT_EQ(c.llm.timeout_secs, 30u);
    EXPECT_EQ(c.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
    EXPECT_FLOAT_EQ(c.routing.confidence_threshold, 0.8f);
    EXPECT_EQ(c.image_pipeline.ocr_engine, "tesseract");
    EXPECT_EQ(c.image_pipeline.allowed_extensions,
              (std::vector<std::string>{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
    EXPECT_EQ(c.image_pipeline.ignored_directories,
              (std::vector<std::string>{"assets", "icons", "images", "img", "static", "public"}));
    EXPECT_EQ(c.tool_execution.allowed_commands,
              (std::vector<std::string>{"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet",
                                        "cargo", "npm"}));
    EXPECT_EQ(c.cache.cache_dir, ".cache/tollmark");
    EXPECT_EQ(c.logging.level, "info");
    EXPECT_EQ(c.logging.format, "pretty");
}

TEST(ConfigDefaults, PresentButEmptySectionsTakeTheirDefaults) {
    Config want;
    want.tool_execution.require_confirmation_for.clear();
    // "{}" and a key with nothing after it (null) both count as a present, empty section.
    for (const char* body : {"{}", ""}) {
        SCOPED_TRACE(body);
        std::string yaml;
        for (const char* s : {"server", "llm", "routing", "text_compression", "image_pipeline",
                              "tool_execution", "cache", "logging", "upstreams", "api_key_profiles"}) {
            yaml += std::string(s) + ": " + body + "\n";
        }
        if (std::string_view(body) == "{}") {
            // Sequences, not mappings, for the two tables.
            yaml = yaml.substr(0, yaml.find("upstreams")) + "upstreams: []\napi_key_profiles: []\n";
        }
        EXPECT_EQ(loads(yaml), want);
    }
}

TEST(ConfigDefaults, PartialSectionsKeepTheOtherKeys) {
    const Config c = loads(
        "tool_execution: {enabled: false}\n"
        "cache: {ttl_minutes: 5}\n"
        "text_compression: {max_diff_hunks: 3}\n"
        "server: {port: 9999, bind: '0.0.0.0:1'}\n");
    EXPECT_FALSE(c.tool_execution.enabled);
    EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty());
    EXPECT_EQ(c.tool_execution.allowed_commands, default_allowed_commands());
    EXPECT_TRUE(c.cache.enabled);
    EXPECT_TRUE(c.cache.image_hash_cache);
    EXPECT_EQ(c.cache.ttl_minutes, 5u);
    EXPECT_FALSE(c.text_compression.include_timestamps);
    EXPECT_TRUE(c.text_compression.include_file_sizes);
    EXPECT_EQ(c.server.bind, "0.0.0.0:1");  // server.port is not a key: ignored
    EXPECT_EQ(c.server.upstream_url, default_upstream_url());
}

TEST(ConfigMapping, ReadsEveryKindOfKey) {
    const Config c = loads(R"(
server:
  cors_allowed_origins: ["*"]
  allowed_hosts: []
  max_answer_bytes: 1048576
  max_connections: 12
llm: {temperature: 0.5, top_k: 7, responses_endpoint: "http://127.0.0.1:8081/v1/responses"}
logging: {file: "logs/tm", level: debug}
upstreams:
  - name: a
    url: http://a
    api_key: sk-1
    user_agent: ua/1
    models: [m1, m2]
  - {name: b, url: http://b}
api_key_profiles:
  - {name: p, key: k, chain: [b, a]}
pricing:
  - {model: "gpt-5*", input: 1.25, output: 10, cached_input: 0.125, cache_write: 1.5e0}
  - {model: m, upstream: a, input: 0, output: 0, cached_input: ~}
)");
    EXPECT_EQ(c.server.cors_allowed_origins, std::vector<std::string>{"*"});
    EXPECT_EQ(c.server.allowed_hosts, std::vector<std::string>{});
    EXPECT_EQ(c.server.max_answer_bytes, 1048576u);
    EXPECT_EQ(c.server.max_connections, 12u);
    EXPECT_FLOAT_EQ(c.llm.temperature, 0.5f);
    EXPECT_EQ(c.llm.top_k, 7u);
    EXPECT_EQ(c.llm.responses_endpoint, "http://127.0.0.1:8081/v1/responses");
    EXPECT_EQ(c.logging.file, "logs/tm");
    EXPECT_EQ(c.logging.level, "debug");
    ASSERT_EQ(c.upstreams.size(), 2u);
    EXPECT_EQ(c.upstreams[0], (UpstreamConfig{"a", "http://a", "sk-1", "ua/1", {"m1", "m2"}}));
    EXPECT_EQ(c.upstreams[1], (UpstreamConfig{"b", "http://b", std::nullopt, std::nullopt, {}}));
    ASSERT_EQ(c.api_key_profiles.size(), 1u);
    EXPECT_EQ(c.api_key_profiles[0], (ApiKeyProfile{"p", "k", {"b", "a"}}));
    ASSERT_EQ(c.pricing.size(), 2u);
    EXPECT_EQ(c.pricing[0], (PricingEntry{"gpt-5*", std::nullopt, 1.25, 10, 0.125, 1.5}));
    EXPECT_EQ(c.pricing[1], (PricingEntry{"m", "a", 0, 0, std::nullopt, std::nullopt}));
}

TEST(ConfigMapping, NullOptionalsAreAbsent) {
    const Config c = loads(
        "server: {cors_allowed_origins: ~, allowed_hosts: null, max_connections: ~}\n"
        "logging: {file: ~}\nllm: {responses_endpoint: ~, messages_endpoint: ~}\n"
        "upstreams: [{name: a, url: u, api_key: null, user_agent: ~}]\n");
    EXPECT_FALSE(c.llm.responses_endpoint.has_value());
    EXPECT_FALSE(c.llm.messages_endpoint.has_value());
    EXPECT_FALSE(c.server.cors_allowed_origins.has_value());
    EXPECT_FALSE(c.server.allowed_hosts.has_value());
    EXPECT_FALSE(c.server.max_connections.has_value());
    EXPECT_FALSE(c.logging.file.has_value());
    EXPECT_FALSE(c.upstreams.at(0).api_key.has_value());
    EXPECT_FALSE(c.upstreams.at(0).user_agent.has_value());
}

// How an upstream speaks: `api` and `anthropic_version`, and what a bad value says.
TEST(ConfigMapping, UpstreamApiAndVersion) {
    const Config c = loads(
        "llm: {messages_endpoint: 'http://127.0.0.1:8081/v1/messages'}\n"
        "upstreams:\n"
        "  - {name: a, url: u, api: anthropic}\n"
        "  - {name: b, url: u, api: openai, anthropic_version: 2024-01-01}\n"
        "  - {name: c, url: u, api: ~, anthropic_version: ~}\n"
        "  - {name: d, url: u}\n");
    EXPECT_EQ(c.llm.messages_endpoint, "http://127.0.0.1:8081/v1/messages");
    ASSERT_EQ(c.upstreams.size(), 4u);
    EXPECT_EQ(c.upstreams[0].api, UpstreamApi::Anthropic);
    EXPECT_FALSE(c.upstreams[0].anthropic_version);
    EXPECT_EQ(c.upstreams[1].api, UpstreamApi::OpenAi);
    EXPECT_EQ(c.upstreams[1].anthropic_version, "2024-01-01");
    // Null and absent are the defaults.
    EXPECT_EQ(c.upstreams[2], (UpstreamConfig{"c", "u", std::nullopt, std::nullopt, {}}));
    EXPECT_EQ(c.upstreams[3], (UpstreamConfig{"d", "u", std::nullopt, std::nullopt, {}}));
    EXPECT_FALSE(loads("llm: {messages_endpoint: ~}").llm.messages_endpoint);

    const std::string kVersion =
        "invalid value: expected 1 to 64 visible ASCII characters without spaces, such as 2023-06-01";
    struct Case {
        std::string yaml;
        std::string error;
    };
    for (const Case& bad : {
             Case{"upstreams:\n  - {name: a, url: u, api: Anthropic}",
                  "upstreams[0].api: unknown variant `Anthropic`, expected `openai` or `anthropic` at line 2 "
                  "column 28"},
             Case{"upstreams: [{name: a, url: u, api: ''}]",
                  "upstreams[0].api: unknown variant ``, expected `openai` or `anthropic` at line 1 column "
                  "36"},
             Case{"upstreams: [{name: a, url: u, api: '${HOME}'}]",
                  "upstreams[0].api: unknown variant `${HOME}`, expected `openai` or `anthropic` at line 1 "
                  "column "
                  "36"},
             Case{"upstreams: [{name: a, url: u, api: 1}]",
                  "upstreams[0].api: invalid type: an integer, expected text at line 1 column 36"},
             Case{"upstreams: [{name: a, url: u, anthropic_version: ''}]",
                  "upstreams[0].anthropic_version: " + kVersion + " at line 1 column 50"},
             Case{"upstreams: [{name: a, url: u, anthropic_version: '2023 06 01'}]",
                  "upstreams[0].anthropic_version: " + kVersion + " at line 1 column 50"},
             Case{"upstreams: [{name: a, url: u, anthropic_version: \"v\\n1\"}]",
                  "upstreams[0].anthropic_version: " + kVersion + " at line 1 column 50"},
             Case{"upstreams: [{name: a, url: u, anthropic_version: " + std::string(65, 'v') + "}]",
                  "upstreams[0].anthropic_version: " + kVersion + " at line 1 column 50"},
             Case{"upstreams: [{name: a, url: u, anthropic_version: 2023}]",
                  "upstreams[0].anthropic_version: invalid type: an integer, expected text at line 1 column "
                  "50"},
         }) {
        SCOPED_TRACE(bad.yaml);
        EXPECT_EQ(fails(bad.yaml), bad.error);
    }
}

TEST(ConfigMapping, MissingRequiredKeysInTableOrder) {
    struct Case {
        const char* yaml;
        const char* field;
    };
    for (const Case& c : {
             Case{"upstreams: [{name: a}]", "url"},
             Case{"upstreams: [{url: u}]", "name"},
             Case{"upstreams: [{models: [m]}]", "name"},  // name before url
             Case{"upstreams: [{name: a, url: u}, {name: b}]", "url"},
             Case{"api_key_profiles: [{name: p, key: k}]", "chain"},
             Case{"api_key_profiles: [{chain: [a]}]", "name"},
             Case{"api_key_profiles: [{name: p}]", "key"},  // key before chain
             Case{"pricing: [{input: 1, output: 1}]", "model"},
             Case{"pricing: [{model: m, output: 1}]", "input"},
             Case{"pricing: [{model: m, input: 1}]", "output"},
         }) {
        SCOPED_TRACE(c.yaml);
        EXPECT_THAT(fails(c.yaml), HasSubstr(std::string("missing field `") + c.field + "`"));
    }
    EXPECT_THAT(fails("upstreams:\n  - {name: a, url: u}\n  - {name: b}\n"),
                AllOf(HasSubstr("upstreams[1]"), HasSubstr("line 3 column 5")));
}

// ---------------------------------------------------------------------------------------------
// Scalar types (YAML 1.2 core schema)

TEST(ConfigScalars, IntegersInEveryNotation) {
    struct Case {
        const char* text;
        std::uint64_t value;
    };
    for (const Case& c : {Case{"0x10", 16}, Case{"0xfF", 255}, Case{"0o17", 15}, Case{"007", 7},
                          Case{"+42", 42}, Case{"-0", 0}, Case{"18446744073709551615", UINT64_MAX}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(loads(std::string("server: {upstream_timeout_secs: ") + c.text + "}")
                      .server.upstream_timeout_secs,
                  c.value);
    }
}

TEST(ConfigScalars, BooleansAreOnlyTheCoreSpellings) {
    for (const char* t : {"true", "True", "TRUE"})
        EXPECT_TRUE(loads(std::string("server: {sanitize_tools: ") + t + "}").server.sanitize_tools) << t;
    for (const char* f : {"false", "False", "FALSE"})
        EXPECT_FALSE(loads(std::string("cache: {enabled: ") + f + "}").cache.enabled) << f;
    for (const char* s : {"yes", "no", "on", "off", "y", "tRUE", "1", "'true'"}) {
        SCOPED_TRACE(s);
        EXPECT_THAT(fails(std::string("server: {sanitize_tools: ") + s + "}"),
                    AllOf(HasSubstr("server.sanitize_tools"), HasSubstr("expected bool")));
    }
}

TEST(ConfigScalars, FloatsInEveryNotation) {
    struct Case {
        const char* text;
        float value;
    };
    for (const Case& c : {Case{".5", 0.5f}, Case{"1", 1.0f}, Case{"1e-1", 0.1f}, Case{"+0.25", 0.25f},
                          Case{"5.", 5.0f}, Case{"-1.5E-3", -0.0015f}, Case{"0x1", 1.0f}}) {
        SCOPED_TRACE(c.text);
        EXPECT_FLOAT_EQ(loads(std::string("llm: {top_p: ") + c.text + "}").llm.top_p, c.value);
    }
    EXPECT_TRUE(std::isnan(loads("routing: {confidence_threshold: .NaN}").routing.confidence_threshold));
    EXPECT_TRUE(std::isinf(loads("llm: {temperature: -.INF}").llm.temperature));
    // Beyond the range of f32 is infinity, not an error (and not undefined behaviour).
    EXPECT_TRUE(std::isinf(loads("llm: {temperature: 1e300}").llm.temperature));
    EXPECT_TRUE(std::isinf(loads("llm: {temperature: 1e999}").llm.temperature));
}

TEST(ConfigScalars, TextKeepsWhatIsWrittenAndQuotedIsAlwaysText) {
    const Config c = loads(
        "llm: {model: yes, endpoint: '0x10'}\n"
        "logging: {level: \"true\", format: !!str 12}\n"
        "routing: {fast_local_intents: [SHELL, 'null', \"1\"]}\n");
    EXPECT_EQ(c.llm.model, "yes");
    EXPECT_EQ(c.llm.endpoint, "0x10");
    EXPECT_EQ(c.logging.level, "true");
    EXPECT_EQ(c.logging.format, "12");
    EXPECT_EQ(c.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "null", "1"}));
}

TEST(ConfigScalars, WrongTypesNameKeyTypeAndPosition) {
    // The whole message for one case, so that its form stays stable.
    EXPECT_EQ(fails("server:\n  bind: \"x\"\n  upstream_timeout_secs: abc\n"),
              "server.upstream_timeout_secs: invalid type: a string, expected u64 at line 3 column 26");

    struct Case {
        const char* yaml;
        const char* path;
        const char* expected;
    };
    for (const Case& c : {
             Case{"server: {upstream_timeout_secs: -1}", "server.upstream_timeout_secs", "expected u64"},
             Case{"server: {upstream_timeout_secs: 18446744073709551616}", "server.upstream_timeout_secs",
                  "expected u64"},
             Case{"server: {upstream_timeout_secs: '120'}", "server.upstream_timeout_secs", "expected u64"},
             Case{"server: {upstream_timeout_secs: 1.0}", "server.upstream_timeout_secs", "expected u64"},
             Case{"server: {upstream_timeout_secs: ~}", "server.upstream_timeout_secs", "expected u64"},
             Case{"server: {max_answer_bytes: -1}", "server.max_answer_bytes", "expected u64"},
             Case{"server: {max_answer_bytes: 64MiB}", "server.max_answer_bytes", "expected u64"},
             Case{"server: {max_connections: '100'}", "server.max_connections", "expected u64"},
             Case{"server: {max_connections: -5}", "server.max_connections", "expected u64"},
             Case{"server: {max_connections: [1]}", "server.max_connections", "expected u64"},
             Case{"image_pipeline: {jpeg_quality: 300}", "image_pipeline.jpeg_quality", "expected u8"},
             Case{"image_pipeline: {jpeg_quality: -1}", "image_pipeline.jpeg_quality", "expected u8"},
             Case{"llm: {top_k: 4294967296}", "llm.top_k", "expected u32"},
             Case{"llm: {top_p: '0.5'}", "llm.top_p", "expected f32"},
             Case{"llm: {top_p: .nan.}", "llm.top_p", "expected f32"},
             Case{"llm: {model: 123}", "llm.model", "expected text"},
             Case{"llm: {model: [a]}", "llm.model", "expected text"},
             Case{"server: {bind: null}", "server.bind", "expected text"},
             Case{"routing: {fast_local_intents: SHELL}", "routing.fast_local_intents",
                  "expected a list of text"},
             Case{"routing: {fast_local_intents: [SHELL, 1]}", "routing.fast_local_intents[1]",
                  "expected text"},
             Case{"server: [a]", "server", "expected a mapping"},
             Case{"server: 1", "server", "expected a mapping"},
             Case{"upstreams: {name: a}", "upstreams", "expected a list of mappings"},
             Case{"upstreams: [a]", "upstreams[0]", "expected a mapping"},
             Case{"api_key_profiles: [{name: p, key: k, chain: x}]", "api_key_profiles[0].chain",
                  "expected a list of text"},
             Case{"pricing: [{model: m, input: '1.5', output: 1}]", "pricing[0].input", "expected a number"},
             Case{"pricing: [{model: m, input: 1, output: $2}]", "pricing[0].output", "expected a number"},
             Case{"pricing: [{model: m, input: 1, output: 1, cached_input: [1]}]", "pricing[0].cached_input",
                  "expected a number"},
             Case{"pricing: [{model: 5, input: 1, output: 1}]", "pricing[0].model", "expected text"},
             Case{"pricing: {model: m}", "pricing", "expected a list of mappings"},
         }) {
        SCOPED_TRACE(c.yaml);
        EXPECT_THAT(fails(c.yaml), AllOf(HasSubstr(std::string(c.path) + ": invalid "), HasSubstr(c.expected),
                                         HasSubstr("at line 1 column")));
    }
}

TEST(ConfigScalars, RootMustBeAMapping) {
    for (const char* yaml : {"[1, 2]", "hello", "~", "---\n", "42"}) {
        SCOPED_TRACE(yaml);
        EXPECT_THAT(fails(yaml), HasSubstr("expected a mapping"));
    }
    for (const char* yaml : {"", "# only a comment\n", "\n\n"}) {
        SCOPED_TRACE(yaml);
        EXPECT_THAT(fails(yaml), HasSubstr("empty document"));
    }
}

// A mistyped credential must not be copied into the error that reports it.
TEST(ConfigScalars, ErrorsDoNotEchoValues) {
    for (const char* yaml : {
             "upstreams: [{name: a, url: u, api_key: [sk-SECRET-1]}]",
             "upstreams: [{name: a, url: u, api_key: 998877665544}]",
             "api_key_profiles: [{name: p, key: {inner: sk-SECRET-1}, chain: []}]",
             "api_key_profiles: [{name: p, key: 998877665544, chain: []}]",
             "server: {upstream_timeout_secs: sk-SECRET-1}",
         }) {
        SCOPED_TRACE(yaml);
        const std::string e = fails(yaml);
        EXPECT_THAT(e, AllOf(Not(HasSubstr("SECRET")), Not(HasSubstr("998877665544"))));
    }
}

// ---------------------------------------------------------------------------------------------
// Repeated keys

TEST(ConfigScalars, QuotedScalarsInAllTheirForms) {
    const Config c = loads(
        "\xef\xbb\xbfllm: {model: 'it''s', endpoint: \"a\\\"b\\\\\"}\n"
        "logging:\n  level: !!str &lv \"multi\n    line\"\n  format: *lv\n"
        "cache: {cache_dir: \"\xe2\x82\xac\"}  # \"\n");
    EXPECT_EQ(c.llm.model, "it's");
    EXPECT_EQ(c.llm.endpoint, "a\"b\\");
    EXPECT_EQ(c.logging.level, "multi line");
    EXPECT_EQ(c.logging.format, "multi line");
    EXPECT_EQ(c.cache.cache_dir, "\xe2\x82\xac");
}

TEST(ConfigRepeatedKeys, RefusedAtAnyLevelWithPosition) {
    struct Case {
        const char* yaml;
        const char* error;
    };
    for (const Case& c : {
             Case{"server: {}\nllm: {}\nserver: {}\n", "server: repeated key at line 3 column 1"},
             Case{"server:\n  bind: a\n  bind: b\n", "server.bind: repeated key at line 3 column 3"},
             Case{"extra:\n  deep:\n    - {x: 1, x: 2}\n",
                  "extra.deep[0].x: repeated key at line 3 column 14"},
             Case{"upstreams:\n  - name: a\n    url: u\n    name: b\n",
                  "upstreams[0].name: repeated key at line 4 column 5"},
             // Keys are compared by value: 1 and 0x1 are the same integer.
             Case{"extra: {1: a, 0x1: b}", "extra.0x1: repeated key at line 1 column 15"},
             Case{"extra: {~: a, null: b}", "repeated key"},
             Case{"extra: {[a, b]: 1, [a, b]: 2}", "extra.?: repeated key"},
             Case{"a: &x {k: 1}\nb:\n  <<: *x\n  <<: *x\n", "b.\"<<\": repeated key at line 4 column 3"},
         }) {
        SCOPED_TRACE(c.yaml);
        EXPECT_THAT(fails(c.yaml), HasSubstr(c.error));
    }
}

TEST(ConfigRepeatedKeys, DifferentValuesAreDifferentKeys) {
    // A quoted "1" is a string, 1 an integer; letter case matters.
    loads("extra: {'1': a, 1: b, A: c, a: d, 1.0: e, true: f, 'true': g}");
}

// ---------------------------------------------------------------------------------------------
// Merge keys

TEST(ConfigMerge, MergedOptionalKeysAreKept) {
    const Config c = loads(R"(
shared: &shared
  api_key: sk-shared
  user_agent: ua/shared
upstreams:
  - <<: *shared
    name: a
    url: http://a
  - <<: *shared
    name: b
    url: http://b
    api_key: sk-own
)");
    ASSERT_EQ(c.upstreams.size(), 2u);
    EXPECT_EQ(c.upstreams[0].api_key, "sk-shared");
    EXPECT_EQ(c.upstreams[0].user_agent, "ua/shared");
    // The mapping's own key beats the merged one.
    EXPECT_EQ(c.upstreams[1].api_key, "sk-own");
    EXPECT_EQ(c.upstreams[1].user_agent, "ua/shared");
}

TEST(ConfigMerge, RequiredKeysMayComeFromAMerge) {
    const Config c = loads(R"(
base: &base {name: base, url: "http://base", models: [m]}
upstreams:
  - <<: *base
  - <<: *base
    name: other
    url: "http://other"
    models: [n]
api_key_profiles:
  - <<: {name: p, key: k}
    chain: [base]
)");
    ASSERT_EQ(c.upstreams.size(), 2u);
    EXPECT_EQ(c.upstreams[0], (UpstreamConfig{"base", "http://base", std::nullopt, std::nullopt, {"m"}}));
    EXPECT_EQ(c.upstreams[1], (UpstreamConfig{"other", "http://other", std::nullopt, std::nullopt, {"n"}}));
    EXPECT_EQ(c.api_key_profiles.at(0), (ApiKeyProfile{"p", "k", {"base"}}));
}

TEST(ConfigMerge, EarlierMappingsOfAListWin) {
    const Config c = loads(R"(
a: &a {url: "http://a", api_key: ka}
b: &b {url: "http://b", api_key: kb, user_agent: ub}
upstreams:
  - <<: [*a, *b]
    name: x
)");
    ASSERT_EQ(c.upstreams.size(), 1u);
    EXPECT_EQ(c.upstreams[0].url, "http://a");
    EXPECT_EQ(c.upstreams[0].api_key, "ka");
    EXPECT_EQ(c.upstreams[0].user_agent, "ub");
}

TEST(ConfigMerge, MergedMappingsHaveTheirOwnMergesApplied) {
    const Config c = loads(R"(
root: &root {url: "http://root", api_key: k-root}
mid: &mid
  <<: *root
  api_key: k-mid
upstreams:
  - {<<: *mid, name: x}
)");
    ASSERT_EQ(c.upstreams.size(), 1u);
    EXPECT_EQ(c.upstreams[0].url, "http://root");
    EXPECT_EQ(c.upstreams[0].api_key, "k-mid");
}

TEST(ConfigMerge, WorksForSectionsAndTheRoot) {
    const Config c = loads(R"(
<<: {server: {bind: "10.0.0.1:1"}, llm: {model: merged}}
llm: {model: own}
)");
    EXPECT_EQ(c.server.bind, "10.0.0.1:1");
    EXPECT_EQ(c.llm.model, "own");
}

TEST(ConfigMerge, QuotedMergeKeyIsAnOrdinaryKey) {
    const Config c = loads("server: {'<<': {bind: 'x:1'}}");
    EXPECT_EQ(c.server.bind, default_bind());
}

TEST(ConfigMerge, MergeValueMustBeMappingOrListOfMappings) {
    for (const char* yaml : {
             "server: {<<: 1}",
             "server: {<<: ~}",
             "server: {<<: text}",
             "server: {<<: [{bind: a}, 1]}",
             "server: {<<: [[{bind: a}]]}",
             // Expanded everywhere, not only where the schema looks.
             "unknown: {deep: [{<<: 1}]}",
         }) {
        SCOPED_TRACE(yaml);
        EXPECT_THAT(fails(yaml), AllOf(HasSubstr("invalid merge"), HasSubstr("at line 1 column")));
    }
    loads("server: {<<: []}");
}

// ---------------------------------------------------------------------------------------------
// Hostile input: every outcome is a ConfigError, quickly and without a crash

TEST(ConfigHostile, DeepNestingIsRefused) {
    for (const std::string& yaml : {
             repeat("[", 100000),
             repeat("{a: ", 100000),
             "x: " + repeat("[", 300) + repeat("]", 300),
             repeat("- ", 100000) + "x",
             repeat("? ", 100000) + "x",
             repeat("!!seq [", 50000),
         }) {
        SCOPED_TRACE(yaml.substr(0, 20));
        EXPECT_THAT(fails(yaml), HasSubstr("nested deeper than"));
    }
    // Block mappings, one indentation step per level.
    std::string block;
    for (int i = 0; i < 400; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
    EXPECT_THAT(fails(block), HasSubstr("nested deeper than"));
}

TEST(ConfigHostile, ModerateNestingIsFine) {
    loads("x: " + repeat("[", 200) + repeat("]", 200));
    loads("x: " + repeat("{a: ", 200) + "1" + repeat("}", 200));
}

// Parsing and merging work level by level; the deepest document that is accepted must still
// fit a thread stack far smaller than the usual 8 MiB (even in a sanitizer build).
TEST(ConfigHostile, DeepestAcceptedDocumentFitsASmallStack) {
    struct Job {
        std::string yaml;
        std::optional<std::expected<Config, ConfigError>> result;
    } job;
    job.yaml = "a: ";
    for (int i = 0; i < 250; ++i) job.yaml += "{<<: {k: [1]}, ? [x, {y: z}] : 1, a: ";
    job.yaml += "1" + std::string(250, '}');

    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1u << 20), 0);
    pthread_t thread;
    auto run = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->result = Config::from_yaml(j->yaml);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(job.result.has_value());
    EXPECT_TRUE(job.result->has_value()) << job.result->error().debug();
}

TEST(ConfigHostile, AliasesCannotNestPastTheLimit) {
    // Each alias is shallow, but copying it adds its depth to where it is used.
    std::string yaml = "a0: &a0 " + repeat("[", 150) + repeat("]", 150) + "\n";
    yaml += "a1: &a1 " + repeat("[", 150) + "*a0" + repeat("]", 150) + "\n";
    EXPECT_THAT(fails(yaml), HasSubstr("nests collections deeper than"));
}

TEST(ConfigHostile, BillionLaughsIsRefused) {
    std::string yaml = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    const std::string names = "abcdefghi";
    for (std::size_t i = 1; i < names.size(); ++i) {
        const std::string prev = std::string("*") + names[i - 1];
        yaml += fmt::format("{0}: &{0} [{1}]\n", names[i], repeat(prev + ", ", 9) + prev);
    }
    EXPECT_THAT(fails(yaml), HasSubstr("aliases expand to more than"));

    // Few nodes, but large text copied many times.
    std::string heavy = "a: &a \"" + std::string(100000, 'x') + "\"\n";
    heavy += "b: &b [" + repeat("*a, ", 9) + "*a]\n";
    heavy += "c: &c [" + repeat("*b, ", 9) + "*b]\n";
    heavy += "d: &d [" + repeat("*c, ", 9) + "*c]\n";
    EXPECT_THAT(fails(heavy), HasSubstr("aliases expand to more than"));
}

TEST(ConfigHostile, RecursiveAndUnknownAliases) {
    EXPECT_THAT(fails("a: &a [1, *a]"), HasSubstr("alias refers to a node that contains it"));
    EXPECT_THAT(fails("a: &a {b: *a}"), HasSubstr("alias refers to a node that contains it"));
    EXPECT_THAT(fails("server: &s {<<: *s}"), HasSubstr("alias refers to a node that contains it"));
    EXPECT_THAT(fails("a: *nowhere"), HasSubstr("line 1"));
}

TEST(ConfigHostile, BadBytesAndSyntax) {
    struct Case {
        std::string yaml;
        const char* error;
    };
    for (const Case& c : {
             Case{"server: {bind: \"\xff\xfe\"}", "invalid UTF-8 at line 1 column 17"},
             Case{"a: 1\nb: \xc0\xaf\n", "invalid UTF-8 at line 2 column 4"},  // overlong
             Case{"a: \xed\xa0\x80\n", "invalid UTF-8"},                       // surrogate
             Case{std::string("a: 1\0b: 2", 9), "control character U+0000 is not allowed at line 1"},
             Case{"a: \x1b[31m\n", "control character U+001B"},
             Case{"a: \xc2\x85ok\n", ""},  // NEL is allowed
             Case{"a: [1, 2\n", "line"},
             // yaml-cpp on its own would end these at the end of the input.
             Case{"a: 'open\nb: 1\n", "unterminated quoted scalar at line 1 column 4"},
             Case{"a: [\"x\\\"]\n", "unterminated quoted scalar at line 1 column 5"},
             Case{"a: !!str &n 'it''s\n", "unterminated quoted scalar"},
             Case{"a: 1\n---\nb: 2\n", "more than one YAML document at line 2"},
             Case{"a: 1\n--- x\n", "more than one"},
             Case{"\t- x\n", ""},
         }) {
        SCOPED_TRACE(c.yaml);
        auto r = Config::from_yaml(c.yaml);
        if (std::string_view(c.error).empty()) continue;  // only: no crash
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ConfigError::Kind::Parse);
        EXPECT_THAT(r.error().payload(), HasSubstr(c.error));
    }
}

TEST(ConfigHostile, SizeLimits) {
    // A large scalar below the limit loads; text beyond the limit is refused up front.
    loads("note: \"" + std::string(900000, 'x') + "\"\n");
    EXPECT_THAT(fails("note: \"" + std::string(2 << 20, 'x') + "\"\n"), HasSubstr("larger than"));
    // A byte-order mark is allowed.
    loads("\xef\xbb\xbfserver: {}\n");
}

TEST(ConfigHostile, RandomBytesNeverEscape) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 300; ++i) {
        std::string s(static_cast<std::size_t>(1 + i * 7 % 500), '\0');
        for (char& c : s) c = static_cast<char>(byte(rng));
        auto r = Config::from_yaml(s);
        EXPECT_FALSE(r.has_value());
    }
}

// Mutations of a realistic document reach deeper into the parser than random bytes do.
TEST(ConfigHostile, MutatedDocumentsNeverEscape) {
    const std::string base = R"(
shared: &s {api_key: k, user_agent: "u"}
server: {bind: "127.0.0.1:8080", upstream_timeout_secs: 0x20}
routing:
  fast_local_intents: [SHELL, META]
  confidence_threshold: .5
upstreams:
  - <<: *s
    name: a
    url: 'http://a'
    models: [m1, m2]
api_key_profiles:
  - {name: p, key: k, chain: [a]}
)";
    const std::string alphabet = "[]{}:,-?&*!|>'\"#%@`<< \n\t0x.~";
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string s = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % s.size();
            switch (rng() % 3) {
                case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                default: s.erase(at, 1 + rng() % 8); break;
            }
        }
        (void)Config::from_yaml(s);  // a value or an error; anything else fails the test run
    }
}

}  // namespace
}  // namespace tollmark
