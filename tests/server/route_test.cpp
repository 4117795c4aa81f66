#include "server/route.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark {
namespace {

ChatMessage message(MessageRole role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content.value = std::move(text);
    return m;
}

struct Case {
    std::string name;
    std::string model = "gpt-x";
    std::vector<ChatMessage> messages;
    bool stream = false;
    bool bypass = false;
    // Configuration changes for this row.
    std::vector<std::string> fast_local_intents = default_fast_local_intents();
    float threshold = 0.8f;
    std::uint64_t max_context = 8192;
    RouteKind expected;
    bool over_budget = false;
    std::size_t kept = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlanRoute : public ::testing::TestWithParam<Case> {};

TEST_P(PlanRoute, Plans) {
    const Case& c = GetParam();
    Config config;
    config.llm.model = "local-model";
    config.llm.max_context = c.max_context;
    config.routing.fast_local_intents = c.fast_local_intents;
    config.routing.confidence_threshold = c.threshold;
    ChatCompletionRequest request;
    request.model = c.model;
    request.messages = c.messages;
    if (c.stream) request.stream = true;

    const RoutePlan plan = plan_route(config, request, c.bypass);
    EXPECT_EQ(static_cast<int>(plan.kind), static_cast<int>(c.expected));
    EXPECT_EQ(plan.over_local_budget, c.over_budget);
    EXPECT_EQ(plan.kept.size(), c.kept);
    // The planner never changes the request.
    EXPECT_EQ(request.messages, c.messages);
}

const std::string kLong(4000, 'x');

INSTANTIATE_TEST_SUITE_P(Table, PlanRoute,
                         ::testing::Values(
                             // "list the" is a shell request (confidence 0.8), kept local by default.
                             Case{.name = "shell_request_goes_fast_local",
                                  .messages = {message(MessageRole::System, "be brief"),
                                               message(MessageRole::User, "list the files")},
                                  .expected = RouteKind::FastLocal,
                                  .kept = 2},
                             Case{.name = "intents_match_in_any_case",
                                  .messages = {message(MessageRole::User, "list the files")},
                                  .fast_local_intents = {"shell"},
                                  .expected = RouteKind::FastLocal,
                                  .kept = 1},
                             Case{.name = "intent_not_listed_goes_remote",
                                  .messages = {message(MessageRole::User, "list the files")},
                                  .fast_local_intents = {"META"},
                                  .expected = RouteKind::Remote},
                             Case{.name = "confidence_below_threshold_goes_remote",
                                  .messages = {message(MessageRole::User, "list the files")},
                                  .threshold = 0.85f,
                                  .expected = RouteKind::Remote},
                             Case{.name = "unmatched_text_goes_remote",
                                  .messages = {message(MessageRole::User, "write a sonnet")},
                                  .expected = RouteKind::Remote},
                             // The budget of a 16-token context holds none of a 4000-byte message.
                             Case{.name = "nothing_fits_the_local_budget",
                                  .messages = {message(MessageRole::User, "list the files " + kLong)},
                                  .max_context = 16,
                                  .expected = RouteKind::Remote,
                                  .over_budget = true},
                             Case{.name = "local_model_named_is_explicit_local",
                                  .model = "local-model",
                                  .messages = {message(MessageRole::User, "write a sonnet " + kLong)},
                                  .max_context = 16,
                                  .expected = RouteKind::ExplicitLocal},
                             Case{.name = "bypass_wins_over_the_local_model",
                                  .model = "local-model",
                                  .messages = {message(MessageRole::User, "list the files")},
                                  .bypass = true,
                                  .expected = RouteKind::Bypass},
                             Case{.name = "streams_ignore_bypass",
                                  .messages = {message(MessageRole::User, "list the files")},
                                  .stream = true,
                                  .bypass = true,
                                  .expected = RouteKind::FastLocal,
                                  .kept = 1}),
                         [](const auto& row) { return row.param.name; });

TEST(LocalBudget, ThreeQuartersWithoutOverflow) {
    Config config;
    for (auto [context, budget] : {std::pair<std::uint64_t, std::uint64_t>{8192, 6144},
                                   {3, 2},
                                   {0, 0},
                                   {UINT64_MAX, UINT64_MAX / 4 * 3 + 2}}) {
        config.llm.max_context = context;
        EXPECT_EQ(local_budget(config), budget) << context;
    }
}

TEST(FastLocalRequest, KeepsTheClientsSettingsWithTheLocalModel) {
    Config config;
    config.llm.model = "local-model";
    ChatCompletionRequest request;
    request.model = "gpt-x";
    request.messages = {message(MessageRole::User, "a"), message(MessageRole::User, "b")};
    request.temperature = 0.5f;
    request.max_tokens = 7;
    request.stop = std::string("END");
    RawJson seed;
    seed.text = "1";
    request.extra.emplace_back("seed", seed);
    auto local = fast_local_request(config, request, {message(MessageRole::User, "b")});
    ChatCompletionRequest expected = request;
    expected.model = "local-model";
    expected.messages = {message(MessageRole::User, "b")};
    EXPECT_EQ(local, expected);
}

}  // namespace
}  // namespace tollmark
