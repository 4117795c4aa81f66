#include "proxy/responses_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tollmark {
namespace {

// The texts of a message's text parts; nullopt for no message.
std::optional<std::vector<std::string>> texts(const std::optional<ChatMessage>& m) {
    if (!m) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& p : std::get<std::vector<ContentPart>>(m->content.value)) {
        if (p.type == ContentPart::Type::Text) out.push_back(p.text);
    }
    return out;
}

using Texts = std::optional<std::vector<std::string>>;

TEST(ResponsesLastUserMessage, ReadsTheLastUserItem) {
    struct Row {
        const char* name;
        std::string body;
        Texts want;
    };
    const Row rows[] = {
        {"plain string input", R"({"model":"m","input":"ls -la"})", std::vector<std::string>{"ls -la"}},
        {"last of several, string content",
         R"({"input":[{"role":"user","content":"explain this"},{"role":"assistant","content":"ok"},)"
         R"({"type":"message","role":"user","content":"git status"}]})",
         std::vector<std::string>{"git status"}},
        {"text parts, others left out of the text",
         R"({"input":[{"role":"user","content":[{"type":"input_text","text":"<env>x</env>"},)"
         R"({"type":"input_image","image_url":"data:,"},{"type":"input_text","text":"pwd"}]}]})",
         std::vector<std::string>{"<env>x</env>", "pwd"}},
        {"tool output after the user turn keeps that turn",
         R"({"input":[{"role":"developer","content":"rules"},{"role":"user","content":"read a.txt"},)"
         R"({"type":"function_call","call_id":"c","name":"shell","arguments":"{}"},)"
         R"({"type":"function_call_output","call_id":"c","output":"secret"}]})",
         std::vector<std::string>{"read a.txt"}},
        {"no user item", R"({"input":[{"role":"developer","content":"x"}]})", std::nullopt},
        {"no input", R"({"model":"m"})", std::nullopt},
        {"input of another type", R"({"input":5})", std::nullopt},
        {"user content neither text nor list", R"({"input":[{"role":"user","content":{}}]})", std::nullopt},
        {"not JSON", "{", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto m = responses_last_user_message(r.body);
        EXPECT_EQ(texts(m), r.want);
        if (m) {
            EXPECT_EQ(m->role, MessageRole::User);
        }
    }
}

TEST(WithModel, ReplacesOnlyTheTopLevelModel) {
    struct Row {
        const char* name;
        std::string body;
        std::optional<std::string> want;
    };
    const Row rows[] = {
        {"first member", R"({"model":"gpt-x","input":"hi"})", R"({"model":"local","input":"hi"})"},
        {"spacing kept", "{ \"input\" : [ {\"model\":\"inner\"} ] ,\n \"model\" :  \"gpt-x\" , \"n\":1 }",
         "{ \"input\" : [ {\"model\":\"inner\"} ] ,\n \"model\" :  \"local\" , \"n\":1 }"},
        {"strings with brackets, commas and escaped quotes before it",
         R"({"instructions":"a \"}\", [b]","tools":[{"x":"}"}],"model":"m\"q"})",
         R"({"instructions":"a \"}\", [b]","tools":[{"x":"}"}],"model":"local"})"},
        {"a duplicated key is replaced each time", R"({"model":"a","x":{},"model":"b"})",
         R"({"model":"local","x":{},"model":"local"})"},
        {"no model", R"({"input":"hi"})", std::nullopt},
        {"a model that is not a string", R"({"model":null})", std::nullopt},
        {"an escaped key is not read as model", R"({"mod\u0065l":"gpt-x"})", std::nullopt},
        {"not an object", R"(["model"])", std::nullopt},
        {"empty object", "{}", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(with_model(r.body, "local"), r.want);
    }
    EXPECT_EQ(with_model(R"({"model":"x"})", "a\"b"), R"({"model":"a\"b"})");
}

TEST(PlanResponsesRoute, ClassifiesTheUserTurnAndWantsTheWholeBodyInTheBudget) {
    Config config;
    config.llm.responses_endpoint = "http://127.0.0.1:1/v1/responses";
    config.llm.max_context = 400;  // budget 300 tokens: 600 bytes
    const std::string pad(600, 'x');
    struct Row {
        const char* name;
        std::string body;
        bool fast_local;
        bool over_budget;
        bool classified;
    };
    const Row rows[] = {
        {"shell request", R"({"model":"m","input":"ls -la"})", true, false, true},
        {"kind the configuration keeps remote", R"({"model":"m","input":"Design a cache for the API"})",
         false, false, true},
        {"too large, however small the user turn",
         R"({"model":"m","instructions":")" + pad + R"(","input":"ls -la"})", false, true, true},
        {"nothing to classify", R"({"model":"m","input":[]})", false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto plan = plan_responses(config, r.body);
        EXPECT_EQ(plan.fast_local, r.fast_local);
        EXPECT_EQ(plan.over_local_budget, r.over_budget);
        EXPECT_EQ(plan.classification.has_value(), r.classified);
    }
    config.routing.fast_local_intents = {};
    EXPECT_FALSE(plan_responses(config, R"({"model":"m","input":"ls -la"})").fast_local);
}

}  // namespace
}  // namespace tollmark
