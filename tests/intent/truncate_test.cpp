#include "intent/truncate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tollmark {
namespace {

// The budget derived from the default local context of 8192 tokens: 12288 bytes of allowance.
constexpr std::uint64_t kDefaultBudget = 8192 * 3 / 4;

ChatMessage msg(MessageRole role, std::size_t bytes, char fill = 'x') {
    ChatMessage m;
    m.role = role;
    m.content.value = std::string(bytes, fill);
    return m;
}

ChatMessage sys(std::size_t bytes) { return msg(MessageRole::System, bytes, 's'); }
ChatMessage usr(std::size_t bytes, char fill = 'u') { return msg(MessageRole::User, bytes, fill); }
ChatMessage asst(std::size_t bytes) { return msg(MessageRole::Assistant, bytes, 'a'); }
ChatMessage tool(std::size_t bytes) { return msg(MessageRole::Tool, bytes, 't'); }

ChatMessage with_parts(MessageRole role, std::vector<ContentPart> parts) {
    ChatMessage m;
    m.role = role;
    m.content.value = std::move(parts);
    return m;
}

ContentPart image() {
    ContentPart p;
    p.type = ContentPart::Type::ImageUrl;
    p.image_url.url = std::string(5000, 'i');  // a large data URL costs nothing
    return p;
}

ContentPart text(std::size_t bytes) {
    ContentPart p;
    p.type = ContentPart::Type::Text;
    p.text = std::string(bytes, 'p');
    return p;
}

// Runs the truncation and checks that the input was left as it was.
std::vector<ChatMessage> run(const std::vector<ChatMessage>& in, std::uint64_t budget) {
    const std::vector<ChatMessage> before = in;
    auto out = truncate_for_local(in, budget);
    EXPECT_EQ(in, before);
    return out;
}

// Developer messages are instructions like system ones; missing content costs the overhead
// alone; function messages are like tool ones.
TEST(TruncateForLocal, DeveloperMessagesAndMissingContent) {
    const ChatMessage dev = msg(MessageRole::Developer, 20000, 'd');
    ChatMessage calls = asst(0);
    calls.content.value = MessageContent::Missing::Null;
    ChatMessage absent = asst(0);
    absent.content.value = MessageContent::Missing::Absent;
    const ChatMessage fn = msg(MessageRole::Function, 10, 'f');
    struct Case {
        const char* name;
        std::vector<ChatMessage> in;
        std::vector<ChatMessage> out;
    };
    const Case cases[] = {
        // a developer message counts like a system one: too large, nothing is sent
        {"developer_over_the_allowance", {usr(10), dev}, {}},
        {"developer_to_front",
         {usr(10), msg(MessageRole::Developer, 5), usr(20)},
         {msg(MessageRole::Developer, 5), usr(10), usr(20)}},
        // 12088 bytes of allowance left after a 200-byte developer message: the last user turn
        // (11888 + 200 and a null-content turn of 200) does not fit, so nothing is sent
        {"developer_counts_against_allowance", {msg(MessageRole::Developer, 200), usr(11888), calls}, {}},
        {"developer_and_turn_fit_exactly",
         {msg(MessageRole::Developer, 200), usr(11688), calls},
         {msg(MessageRole::Developer, 200), usr(11688), calls}},
        {"missing_content_costs_overhead", {usr(11688), calls, absent}, {usr(11688), calls, absent}},
        {"function_is_an_other_message", {fn, usr(5), fn}, {usr(5), fn}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.in, kDefaultBudget), c.out);
    }
}

TEST(TruncateForLocal, SmallConversationKeptWhole) {
    const std::vector<ChatMessage> in = {sys(88), usr(100)};
    EXPECT_EQ(run(in, kDefaultBudget), in);
}

TEST(TruncateForLocal, WalkStopsAtFirstMessageOverBudgetThenUserFirst) {
    // 2200, then 7400, then 12600 > 12288: the oldest is dropped, the kept run [assistant,
    // user] loses its leading assistant message.
    const std::vector<ChatMessage> in = {usr(5000, 'o'), asst(5000), usr(2000, 'n')};
    EXPECT_EQ(run(in, kDefaultBudget), (std::vector<ChatMessage>{in[2]}));
}

TEST(TruncateForLocal, BoundaryIsStrictlyGreater) {
    const std::vector<ChatMessage> fits = {usr(12088)};  // costs exactly 12288
    EXPECT_EQ(run(fits, kDefaultBudget), fits);
    const std::vector<ChatMessage> over = {usr(12089)};
    EXPECT_TRUE(run(over, kDefaultBudget).empty());
}

// The local model would get instructions and no question: nothing is sent.
TEST(TruncateForLocal, OversizedSystemSendsNothing) {
    EXPECT_TRUE(run({sys(20000), usr(10)}, kDefaultBudget).empty());
}

TEST(TruncateForLocal, SystemMessagesMoveToFront) {
    const std::vector<ChatMessage> in = {usr(5, 'a'), sys(5), usr(5, 'b')};
    EXPECT_EQ(run(in, kDefaultBudget), (std::vector<ChatMessage>{in[1], in[0], in[2]}));
}

TEST(TruncateForLocal, ImageOnlyMessageCostsExactlyTheOverhead) {
    // System text of 12088 bytes leaves an allowance of exactly 200.
    const std::vector<ChatMessage> images = {sys(12088), with_parts(MessageRole::User, {image(), image()})};
    EXPECT_EQ(run(images, kDefaultBudget), images);

    const std::vector<ChatMessage> one_more_byte = {sys(12088),
                                                    with_parts(MessageRole::User, {image(), text(1)})};
    EXPECT_TRUE(run(one_more_byte, kDefaultBudget).empty());
}

TEST(TruncateForLocal, PartsAreMeasuredJoinedWithLineFeeds) {
    // Two text parts of 50 bytes measure 101 (one line feed): 301 with the overhead.
    const std::vector<ChatMessage> in = {with_parts(MessageRole::User, {text(50), image(), text(50)})};
    EXPECT_EQ(run(in, 151), in);        // allowance 302
    EXPECT_TRUE(run(in, 150).empty());  // allowance 300
}

TEST(TruncateForLocal, ToolCallCostsItsIdNameAndArguments) {
    ChatMessage calls = asst(0);
    calls.tool_calls = std::vector<ToolCall>{{"call_1", "function", {"ls", "{\"path\":\".\"}"}}};
    // The call costs 200 + 6 + 2 + 12 bytes: system text of 11868 bytes leaves exactly room
    // for the user question (200) and the call.
    const std::vector<ChatMessage> in = {sys(11868), usr(0), calls};
    const auto out = run(in, kDefaultBudget);
    ASSERT_EQ(out, in);
    ASSERT_TRUE(out[2].tool_calls.has_value());
    EXPECT_EQ(out[2].tool_calls->front().function.arguments, "{\"path\":\".\"}");

    // One byte less: the last user turn does not fit, and is not cut in two.
    EXPECT_TRUE(run({sys(11869), usr(0), calls}, kDefaultBudget).empty());
}

TEST(TruncateForLocal, NoUserMessageSendsNothing) {
    EXPECT_TRUE(run({asst(10), tool(10)}, kDefaultBudget).empty());
    EXPECT_TRUE(run({sys(10), asst(10), tool(10)}, kDefaultBudget).empty());
}

TEST(TruncateForLocal, OlderSmallMessageAfterDroppedOneStaysDropped) {
    // The middle message does not fit; the small oldest one would, but the walk has stopped.
    const std::vector<ChatMessage> in = {usr(10, 'o'), usr(20000, 'm'), usr(10, 'n')};
    EXPECT_EQ(run(in, kDefaultBudget), (std::vector<ChatMessage>{in[2]}));
}

TEST(TruncateForLocal, SystemMessagesAreSkippedByTheWalk) {
    // Allowance 12288 - 88 = 12200: 2200, 7400, then 12600 > 12200. The system message in
    // the middle is not charged and does not stop the walk.
    const std::vector<ChatMessage> in = {usr(5000, 'o'), sys(88), asst(5000), usr(2000, 'n')};
    EXPECT_EQ(run(in, kDefaultBudget), (std::vector<ChatMessage>{in[1], in[3]}));

    // With a little more room the oldest user message fits and everything is kept.
    const std::vector<ChatMessage> roomy = {usr(4600, 'o'), sys(88), asst(5000), usr(2000, 'n')};
    EXPECT_EQ(run(roomy, kDefaultBudget), (std::vector<ChatMessage>{roomy[1], roomy[0], roomy[2], roomy[3]}));
}

TEST(TruncateForLocal, UserFirstRuleKeepsLaterAssistantAndToolMessages) {
    const std::vector<ChatMessage> in = {asst(10), tool(10), usr(10), asst(10), tool(10), usr(10)};
    EXPECT_EQ(run(in, kDefaultBudget), (std::vector<ChatMessage>{in[2], in[3], in[4], in[5]}));
}

TEST(TruncateForLocal, EmptyInputAndZeroBudget) {
    EXPECT_TRUE(run({}, kDefaultBudget).empty());
    EXPECT_TRUE(run({usr(0)}, 0).empty());  // even an empty message costs 200
    EXPECT_TRUE(run({sys(0), usr(0)}, 0).empty());
}

// A huge configured context must not wrap 2 x budget around to a tiny allowance.
TEST(TruncateForLocal, HugeBudgetSaturatesInsteadOfWrapping) {
    const std::vector<ChatMessage> in = {sys(10), usr(100), asst(100), usr(100)};
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t budget : {kMax, kMax / 2 + 1, std::uint64_t{1} << 63, kMax / 4 * 3}) {
        EXPECT_EQ(run(in, budget), in) << budget;
    }
}

TEST(TruncateForLocal, KeptMessagesAreCompleteCopies) {
    ChatMessage u = usr(10);
    u.name = "alice";
    u.extra = {{"cache_control", RawJson{"{\"type\":\"ephemeral\"}"}}};
    ChatMessage t = tool(10);
    t.tool_call_id = "call_1";
    const std::vector<ChatMessage> in = {u, asst(5), t};
    const auto out = run(in, kDefaultBudget);
    EXPECT_EQ(out, in);
}

ChatMessage call(std::string id, std::size_t argument_bytes = 10) {
    ChatMessage m = asst(0);
    m.content.value = MessageContent::Missing::Null;
    m.tool_calls =
        std::vector<ToolCall>{{std::move(id), "function", {"read", std::string(argument_bytes, 'g')}}};
    return m;
}

ChatMessage result(std::string id, std::size_t bytes) {
    ChatMessage m = tool(bytes);
    m.tool_call_id = std::move(id);
    return m;
}

Tool tool_definition(std::size_t parameter_bytes) {
    Tool t;
    t.type = "function";                       // 8
    t.function.name = "read";                  // 4
    t.function.description = "Reads a file.";  // 13
    t.function.parameters = RawJson{std::string(parameter_bytes, 'p')};
    return t;
}

// The tool loop after the user's question is the part the local model needs most: it is sent
// whole or not at all, and older turns are added only while they fit.
TEST(CutForLocal, LastUserTurnIsSentWholeOrNotAtAll) {
    const std::vector<ChatMessage> loop = {sys(100),   usr(4000, 'o'),     asst(4000), usr(10, 'q'),
                                           call("c1"), result("c1", 3000), call("c2"), result("c2", 3000)};
    // sys 100 + question 210 + two calls of 2 x 216 + two results of 2 x 3200 = 7142; the older
    // turns (4200 + 4200) do not fit next to it.
    const auto cut = cut_for_local(loop, std::nullopt, kDefaultBudget);
    EXPECT_EQ(cut.kept, (std::vector<ChatMessage>{loop[0], loop[3], loop[4], loop[5], loop[6], loop[7]}));
    EXPECT_EQ(cut.cost.system_bytes, 100u);
    EXPECT_EQ(cut.cost.turn_bytes, 210u + 2 * 216u + 2 * 3200u);

    // A tool result the budget cannot hold: nothing is sent, rather than the question without
    // what the tools answered.
    std::vector<ChatMessage> big = loop;
    big[7] = result("c2", 9000);
    const auto none = cut_for_local(big, std::nullopt, kDefaultBudget);
    EXPECT_TRUE(none.kept.empty());
    EXPECT_FALSE(none.cost.fits());
    EXPECT_TRUE(none.cost.has_user);
}

TEST(CutForLocal, ToolResultsStayWithTheCallThatMadeThem) {
    // Older turn: a call and its two results (216 + 2 x 1200); the question 210. With an
    // allowance of 2824 the results alone would fit (2400 + 210), the unit (2826) does not.
    const std::vector<ChatMessage> in = {usr(10, 'a'), call("c1"), result("c1", 1000), result("c1", 1000),
                                         usr(10, 'b')};
    EXPECT_EQ(run(in, 2824 / 2), (std::vector<ChatMessage>{in[4]}));
    // With room for the whole unit it is kept, after the user message that opened it.
    EXPECT_EQ(run(in, 3036 / 2), in);
}

TEST(CutForLocal, ToolDefinitionsCountAgainstTheAllowance) {
    const std::optional<std::vector<Tool>> tools =
        std::vector<Tool>{tool_definition(975), tool_definition(975)};
    // Each definition: 8 + 4 + 13 + 975 = 1000 bytes.
    const std::vector<ChatMessage> in = {sys(10000), usr(88)};
    const auto fits = cut_for_local(in, tools, kDefaultBudget);  // 10000 + 2000 + 288 = 12288
    EXPECT_EQ(fits.cost.tools_bytes, 2000u);
    EXPECT_EQ(fits.kept, in);
    const std::vector<ChatMessage> over = {sys(10001), usr(88)};
    EXPECT_TRUE(cut_for_local(over, tools, kDefaultBudget).kept.empty());
    // Without the tools the same request fits.
    EXPECT_EQ(truncate_for_local(over, kDefaultBudget), over);
    // A tool of another kind counts with its whole text.
    Tool custom;
    custom.raw =
        RawJson{R"({"type":"custom","name":"grammar","format":")" + std::string(1950, 'f') + R"("})"};
    const std::optional<std::vector<Tool>> other = std::vector<Tool>{custom};
    EXPECT_EQ(cut_for_local(in, other, kDefaultBudget).cost.tools_bytes, custom.raw.text.size());
    EXPECT_TRUE(cut_for_local(in, std::vector<Tool>{custom, custom}, kDefaultBudget).kept.empty());
}

}  // namespace
}  // namespace tollmark
