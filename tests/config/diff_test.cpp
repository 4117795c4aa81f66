// What a reload reports as changed: key names in file order, never a value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/config_test_util.hpp"

namespace tollmark {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::loads;

TEST(ChangedKeys, NoneBetweenEqualConfigurations) {
    EXPECT_THAT(changed_keys(Config{}, Config{}), IsEmpty());
    EXPECT_THAT(changed_keys(loads("{}"), loads("server: {bind: \"127.0.0.1:8080\"}")), IsEmpty());
}

TEST(ChangedKeys, NamesEachKeyInFileOrder) {
    const Config a = loads("server: {shutdown_grace_secs: 5}\nlogging: {level: info}\n");
    const Config b = loads(
        "logging: {level: debug, file: tm.log}\n"
        "routing: {confidence_threshold: 0.5}\n"
        "server: {bind: \"127.0.0.1:9000\", shutdown_grace_secs: 6, allowed_hosts: [\"*\"]}\n");
    EXPECT_THAT(changed_keys(a, b),
                ElementsAre("server.bind", "server.shutdown_grace_secs", "server.allowed_hosts",
                            "routing.confidence_threshold", "logging.level", "logging.file"));
}

// Credentials are named by their place, never shown; entries are named by their index.
TEST(ChangedKeys, ListEntriesByIndexAndNoValues) {
    const Config a = loads(
        "upstreams:\n"
        "  - {name: a, url: \"https://a.example/v1\", api_key: sk-OLD-SECRET, models: [m1]}\n"
        "  - {name: b, url: \"https://b.example/v1\", api_key: sk-B-SECRET}\n"
        "api_key_profiles:\n"
        "  - {name: p, key: client-OLD, chain: [a]}\n");
    const Config b = loads(
        "upstreams:\n"
        "  - {name: a, url: \"https://a.example/v1\", api_key: sk-NEW-SECRET, models: [m1]}\n"
        "  - {name: b, url: \"https://b.example/v2\", api_key: sk-B-SECRET, user_agent: x}\n"
        "  - {name: c, url: \"https://c.example/v1\"}\n"
        "api_key_profiles: []\n");
    const auto changed = changed_keys(a, b);
    EXPECT_THAT(changed, ElementsAre("upstreams[0].api_key", "upstreams[1].url", "upstreams[1].user_agent",
                                     "upstreams[2] added", "api_key_profiles[0] removed"));
    for (const auto& k : changed) {
        EXPECT_EQ(k.find("SECRET"), std::string::npos) << k;
        EXPECT_EQ(k.find("OLD"), std::string::npos) << k;
    }
    EXPECT_THAT(changed_keys(b, a),
                ElementsAre("upstreams[0].api_key", "upstreams[1].url", "upstreams[1].user_agent",
                            "upstreams[2] removed", "api_key_profiles[0] added"));
}

// Every key of every section is named when it changes: one change per key, one name each.
TEST(ChangedKeys, EveryKeyIsCovered) {
    Config a;
    a.upstreams.resize(1);
    a.api_key_profiles.resize(1);
    a.pricing.resize(1);
    a.budgets.resize(1);
    Config b = a;
    b.server = {.bind = "x",
                .upstream_url = "x",
                .upstream_timeout_secs = 1,
                .shutdown_grace_secs = 1,
                .sanitize_tools = true,
                .cors_allowed_origins = std::vector<std::string>{},
                .allowed_hosts = std::vector<std::string>{},
                .max_answer_bytes = 1,
                .max_connections = 1};
    b.llm = {.endpoint = "x",
             .responses_endpoint = "x",
             .messages_endpoint = "x",
             .model = "x",
             .max_context = 1,
             .temperature = 1,
             .top_p = 1,
             .top_k = 1,
             .repeat_penalty = 1,
             .timeout_secs = 1};
    b.routing = {.local_only_intents = {"x"},
                 .remote_only_intents = {"x"},
                 .fast_local_intents = {},
                 .confidence_threshold = 0.1f,
                 .uncertain_fallback_to_remote = false};
    b.text_compression = {1, 1, 1, false, true};
    b.image_pipeline = {false, 1, 1, false, "x", 1, 1, false, {}, {}};
    b.tool_execution = {false, {}, 1, 1, {}};
    b.cache = {false, 1, 0.1f, false, "x"};
    b.logging = {"x", "x", "x", false};
    b.upstreams[0] = {"x", "x", "x", "x", {"x"}, UpstreamApi::Anthropic, "x"};
    b.api_key_profiles[0] = {"x", "x", {"x"}};
    b.pricing[0] = {"x", "x", 1, 1, 1, 1};
    b.budgets[0] = {1, BudgetPeriod::Month, "x", BudgetAction::Local};
    const auto changed = changed_keys(a, b);
    EXPECT_EQ(changed.size(), 9u + 10 + 5 + 5 + 10 + 5 + 5 + 4 + 7 + 3 + 6 + 4);
    EXPECT_EQ(std::set<std::string>(changed.begin(), changed.end()).size(), changed.size());
    EXPECT_THAT(changed, ::testing::Not(::testing::Contains("(a setting not named here)")));
}

}  // namespace
}  // namespace tollmark
