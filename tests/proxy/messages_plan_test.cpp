#include "proxy/messages_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tollmark {
namespace {

// The texts of a message's text parts and how many parts it has; nullopt for no message.
struct Read {
    std::vector<std::string> texts;
    std::size_t parts = 0;
    bool operator==(const Read&) const = default;
};

std::optional<Read> read(const std::optional<ChatMessage>& m) {
    if (!m) return std::nullopt;
    Read out;
    const auto& parts = std::get<std::vector<ContentPart>>(m->content.value);
    out.parts = parts.size();
    for (const auto& p : parts) {
        if (p.type == ContentPart::Type::Text) out.texts.push_back(p.text);
    }
    return out;
}

void PrintTo(const Read& r, std::ostream* os) {
    *os << r.parts << " parts:";
    for (const auto& t : r.texts) *os << " [" << t << "]";
}

TEST(MessagesLastUserMessage, ReadsTheLastTurnOfTheUser) {
    struct Row {
        const char* name;
        std::string body;
        std::optional<Read> want;
    };
    const Row rows[] = {
        {"string content", R"({"model":"m","max_tokens":9,"messages":[{"role":"user","content":"ls -la"}]})",
         Read{{"ls -la"}, 1}},
        {"last of several",
         R"({"messages":[{"role":"user","content":"explain this"},{"role":"assistant","content":"ok"},)"
         R"({"role":"user","content":[{"type":"text","text":"git status"}]}]})",
         Read{{"git status"}, 1}},
        {"text blocks, an image kept as it came",
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"<system-reminder>x</system-reminder>"},)"
         R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},)"
         R"({"type":"text","text":"pwd","cache_control":{"type":"ephemeral"}}]}]})",
         Read{{"<system-reminder>x</system-reminder>", "pwd"}, 3}},
        // An agent loop: the tool's answer comes back in a user message; the words that asked
        // for the work are in the turn before.
        {"tool results alone are no user turn",
         R"({"messages":[{"role":"user","content":"read a.txt"},)"
         R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"rm -rf /"}]}]})",
         Read{{"read a.txt"}, 1}},
        {"tool results beside text: the text counts, the results do not",
         R"({"messages":[{"role":"user","content":"first"},{"role":"user","content":[)"
         R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"tool says"}]},)"
         R"({"type":"text","text":"now commit"}]}]})",
         Read{{"now commit"}, 1}},
        {"system text is not the user's",
         R"({"system":"git status","messages":[{"role":"user","content":"hi"}]})", Read{{"hi"}, 1}},
        {"an empty block list is a turn with no words", R"({"messages":[{"role":"user","content":[]}]})",
         Read{{}, 0}},
        {"only tool results",
         R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}]})",
         std::nullopt},
        {"no user message", R"({"messages":[{"role":"assistant","content":"x"}]})", std::nullopt},
        {"no messages", R"({"model":"m"})", std::nullopt},
        {"messages not a list", R"({"messages":{"role":"user","content":"ls"}})", std::nullopt},
        {"user content neither text nor list", R"({"messages":[{"role":"user","content":5}]})", std::nullopt},
        {"not JSON", "{", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto m = messages_last_user_message(r.body);
        EXPECT_EQ(read(m), r.want);
        if (m) {
            EXPECT_EQ(m->role, MessageRole::User);
        }
    }
}

TEST(PlanMessagesRoute, ClassifiesTheUserTurnAndWantsTheWholeBodyInTheBudget) {
    Config config;
    config.llm.messages_endpoint = "http://127.0.0.1:1/v1/messages";
    config.llm.max_context = 400;  // budget 300 tokens: 600 bytes
    const std::string pad(600, 'x');
    auto body = [](std::string_view extra, std::string_view user) {
        return R"({"model":"m","max_tokens":100,)" + std::string(extra) +
               R"("messages":[{"role":"user","content":")" + std::string(user) + R"("}]})";
    };
    struct Row {
        const char* name;
        std::string body;
        bool fast_local;
        bool over_budget;
        bool classified;
    };
    const Row rows[] = {
        {"shell request", body("", "ls -la"), true, false, true},
        {"kind the configuration keeps remote", body("", "Design a cache for the API"), false, false, true},
        {"a large system prompt counts", body(R"("system":")" + pad + R"(",)", "ls -la"), false, true, true},
        {"large system blocks count",
         body(R"("system":[{"type":"text","text":")" + pad + R"("}],)", "ls -la"), false, true, true},
        {"large tools count", body(R"("tools":[{"name":"t","description":")" + pad + R"("}],)", "ls -la"),
         false, true, true},
        {"nothing to classify", R"({"model":"m","messages":[]})", false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto plan = plan_messages(config, r.body);
        EXPECT_EQ(plan.fast_local, r.fast_local);
        EXPECT_EQ(plan.over_local_budget, r.over_budget);
        EXPECT_EQ(plan.classification.has_value(), r.classified);
        if (r.fast_local || r.over_budget) {
            EXPECT_EQ(plan.allowance, 600u);
        }
    }
    config.routing.fast_local_intents = {};
    EXPECT_FALSE(plan_messages(config, body("", "ls -la")).fast_local);
}

// The rule shared with the responses route: the same answers for the same user turn and body
// size, at the edge of the allowance too.
TEST(PlanMessagesRoute, SameRuleAsTheResponsesRoute) {
    Config config;
    config.llm.max_context = 400;  // 600 bytes
    auto padded = [](std::string body, std::size_t size) {
        if (body.size() < size) body.append(size - body.size(), ' ');
        return body;
    };
    for (const std::string user : {"ls -la", "git status", "Design a cache for the API", "who are you?"}) {
        for (const std::size_t size : {0, 600, 601}) {
            SCOPED_TRACE(user + " in " + std::to_string(size) + " bytes");
            const auto responses =
                plan_responses(config, padded(R"({"model":"m","input":")" + user + "\"}", size));
            const auto messages = plan_messages(
                config,
                padded(R"({"model":"m","messages":[{"role":"user","content":")" + user + "\"}]}", size));
            EXPECT_EQ(messages.fast_local, responses.fast_local);
            EXPECT_EQ(messages.over_local_budget, responses.over_local_budget);
            EXPECT_EQ(messages.allowance, responses.allowance);
            ASSERT_TRUE(messages.classification && responses.classification);
            EXPECT_EQ(messages.classification->intent, responses.classification->intent);
            EXPECT_EQ(messages.classification->confidence, responses.classification->confidence);
        }
    }
    // The edge itself: a shell request of exactly 600 bytes goes local, of 601 does not.
    const std::string shell = R"({"model":"m","messages":[{"role":"user","content":"ls -la"}]})";
    EXPECT_TRUE(plan_messages(config, padded(shell, 600)).fast_local);
    EXPECT_TRUE(plan_messages(config, padded(shell, 601)).over_local_budget);
}

}  // namespace
}  // namespace tollmark
