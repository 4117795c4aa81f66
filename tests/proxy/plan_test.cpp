#include "proxy/plan.hpp"

#include <gtest/gtest.h>

#include <optional>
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
    std::optional<std::vector<Tool>> tools;
    bool stream = false;
    bool bypass = false;
    // Configuration changes for this row.
    std::vector<std::string> fast_local_intents = default_fast_local_intents();
    float threshold = 0.8f;
    std::uint64_t max_context = 8192;
    PlanKind expected;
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
    request.tools = c.tools;
    if (c.stream) request.stream = true;

    const ChatPlan plan = plan_chat(config, request, c.bypass);
    EXPECT_EQ(static_cast<int>(plan.kind), static_cast<int>(c.expected));
    EXPECT_EQ(plan.over_local_budget, c.over_budget);
    EXPECT_EQ(plan.kept.size(), c.kept);
    // The planner never changes the request.
    EXPECT_EQ(request.messages, c.messages);
}

const std::string kLong(4000, 'x');

ChatMessage parts(std::vector<std::string> texts) {
    ChatMessage m;
    m.role = MessageRole::User;
    std::vector<ContentPart> list;
    for (auto& t : texts) {
        ContentPart p;
        p.text = std::move(t);
        list.push_back(std::move(p));
    }
    m.content.value = std::move(list);
    return m;
}

ChatMessage tool_call(std::string id) {
    ChatMessage m;
    m.role = MessageRole::Assistant;
    m.content.value = MessageContent::Missing::Null;
    m.tool_calls = std::vector<ToolCall>{{id, "function", {"list_directory", R"({"path":"."})"}}};
    return m;
}

ChatMessage tool_result(std::string id, std::string text) {
    ChatMessage m = message(MessageRole::Tool, std::move(text));
    m.tool_call_id = std::move(id);
    return m;
}

std::vector<Tool> tools_of(std::size_t bytes) {
    Tool t;
    t.type = "function";
    t.function.name = "run_shell_command";
    t.function.parameters = RawJson{std::string(bytes, ' ')};
    return {t};
}

const std::string kReminder = "<system-reminder>skills: ls , build, test, run scripts</system-reminder>";

INSTANTIATE_TEST_SUITE_P(
    Table, PlanRoute,
    ::testing::Values(
        // "list the" is a shell request (confidence 0.8), kept local by default.
        Case{.name = "shell_request_goes_fast_local",
             .messages = {message(MessageRole::System, "be brief"),
                          message(MessageRole::User, "list the files")},
             .expected = PlanKind::FastLocal,
             .kept = 2},
        Case{.name = "intents_match_in_any_case",
             .messages = {message(MessageRole::User, "list the files")},
             .fast_local_intents = {"shell"},
             .expected = PlanKind::FastLocal,
             .kept = 1},
        Case{.name = "intent_not_listed_goes_remote",
             .messages = {message(MessageRole::User, "list the files")},
             .fast_local_intents = {"META"},
             .expected = PlanKind::Remote},
        Case{.name = "confidence_below_threshold_goes_remote",
             .messages = {message(MessageRole::User, "list the files")},
             .threshold = 0.85f,
             .expected = PlanKind::Remote},
        Case{.name = "unmatched_text_goes_remote",
             .messages = {message(MessageRole::User, "write a sonnet")},
             .expected = PlanKind::Remote},
        // The budget of a 16-token context holds none of a 4000-byte system prompt.
        Case{.name = "nothing_fits_the_local_budget",
             .messages = {message(MessageRole::System, kLong), message(MessageRole::User, "list the files")},
             .max_context = 16,
             .expected = PlanKind::Remote,
             .over_budget = true},
        // A large agent prompt and its tools do not fit the local context: the
        // local model would get neither the question nor the tool results.
        Case{.name = "agent_prompt_and_tools_over_budget_go_remote",
             .messages = {message(MessageRole::System, std::string(9000, 's')),
                          message(MessageRole::User, "git status")},
             .tools = tools_of(4000),
             .expected = PlanKind::Remote,
             .over_budget = true},
        Case{.name = "agent_prompt_and_tools_within_budget_go_local",
             .messages = {message(MessageRole::System, std::string(6000, 's')),
                          message(MessageRole::User, "git status")},
             .tools = tools_of(4000),
             .expected = PlanKind::FastLocal,
             .kept = 2},
        // Injected reminders full of shell words do not make a request shell-like.
        Case{.name = "reminders_are_not_the_users_words",
             .messages = {parts({kReminder, kReminder, "Summarize the details of this diff"})},
             .expected = PlanKind::Remote},
        Case{.name = "reminders_ahead_of_a_command",
             .messages = {parts({kReminder, "git status"})},
             .expected = PlanKind::FastLocal,
             .kept = 1},
        // A tool loop goes local with the question and the results.
        Case{.name = "tool_loop_keeps_the_users_turn",
             .messages = {message(MessageRole::System, "be brief"), message(MessageRole::User, kLong),
                          message(MessageRole::Assistant, kLong),
                          message(MessageRole::User, "list the files here"), tool_call("c1"),
                          tool_result("c1", kLong)},
             .expected = PlanKind::FastLocal,
             .kept = 4},
        // Nothing to answer: no local request, even when the intent qualifies.
        Case{.name = "no_user_message_stays_remote",
             .messages = {message(MessageRole::System, "be brief")},
             .fast_local_intents = {"UNKNOWN"},
             .threshold = 0.3f,
             .expected = PlanKind::Remote,
             .over_budget = true},
        Case{.name = "local_model_named_is_explicit_local",
             .model = "local-model",
             .messages = {message(MessageRole::User, "write a sonnet " + kLong)},
             .max_context = 16,
             .expected = PlanKind::ExplicitLocal},
        Case{.name = "bypass_wins_over_the_local_model",
             .model = "local-model",
             .messages = {message(MessageRole::User, "list the files")},
             .bypass = true,
             .expected = PlanKind::Bypass},
        Case{.name = "streams_ignore_bypass",
             .messages = {message(MessageRole::User, "list the files")},
             .stream = true,
             .bypass = true,
             .expected = PlanKind::FastLocal,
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
