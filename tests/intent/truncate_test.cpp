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
        // a developer message is kept whole however large, and moves to the front
        {"developer_kept_whole", {usr(10), dev}, {dev}},
        {"developer_to_front",
         {usr(10), msg(MessageRole::Developer, 5), usr(20)},
         {msg(MessageRole::Developer, 5), usr(10), usr(20)}},
        // 12088 bytes of allowance left after a 200-byte developer message: the user message
        // (11888 + 200) and a null-content turn (200) do not both fit
        {"developer_counts_against_allowance",
         {msg(MessageRole::Developer, 200), usr(11888), calls},
         {msg(MessageRole::Developer, 200)}},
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

TEST(TruncateForLocal, OversizedSystemKeptAloneWithZeroAllowance) {
    const std::vector<ChatMessage> in = {sys(20000), usr(10)};
    EXPECT_EQ(run(in, kDefaultBudget), (std::vector<ChatMessage>{in[0]}));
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
    EXPECT_EQ(run(one_more_byte, kDefaultBudget), (std::vector<ChatMessage>{one_more_byte[0]}));
}

TEST(TruncateForLocal, PartsAreMeasuredJoinedWithLineFeeds) {
    // Two text parts of 50 bytes measure 101 (one line feed): 301 with the overhead.
    const std::vector<ChatMessage> in = {with_parts(MessageRole::User, {text(50), image(), text(50)})};
    EXPECT_EQ(run(in, 151), in);        // allowance 302
    EXPECT_TRUE(run(in, 150).empty());  // allowance 300
}

TEST(TruncateForLocal, ToolCallOnlyAssistantCostsTheOverhead) {
    ChatMessage calls = asst(0);
    calls.tool_calls = std::vector<ToolCall>{{"call_1", "function", {"ls", "{\"path\":\".\"}"}}};
    // System text of 11888 bytes leaves 400: the user question and the tool call fit exactly.
    const std::vector<ChatMessage> in = {sys(11888), usr(0), calls};
    const auto out = run(in, kDefaultBudget);
    ASSERT_EQ(out, in);
    ASSERT_TRUE(out[2].tool_calls.has_value());
    EXPECT_EQ(out[2].tool_calls->front().function.arguments, "{\"path\":\".\"}");

    // One byte less: only the tool call fits, which leaves no user message to begin with.
    const std::vector<ChatMessage> tight = {sys(11889), usr(0), calls};
    EXPECT_EQ(run(tight, kDefaultBudget), (std::vector<ChatMessage>{tight[0]}));
}

TEST(TruncateForLocal, NoUserMessageEmptiesKeptList) {
    EXPECT_TRUE(run({asst(10), tool(10)}, kDefaultBudget).empty());
    const std::vector<ChatMessage> with_system = {sys(10), asst(10), tool(10)};
    EXPECT_EQ(run(with_system, kDefaultBudget), (std::vector<ChatMessage>{with_system[0]}));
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
    const std::vector<ChatMessage> sys_only = {sys(0), usr(0)};
    EXPECT_EQ(run(sys_only, 0), (std::vector<ChatMessage>{sys_only[0]}));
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

}  // namespace
}  // namespace tollmark
