#include "intent/classifier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark {
namespace {

ChatMessage text_msg(MessageRole role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content.value = std::move(text);
    return m;
}

ChatMessage user(std::string text) { return text_msg(MessageRole::User, std::move(text)); }

ContentPart text_part(std::string text) {
    ContentPart p;
    p.type = ContentPart::Type::Text;
    p.text = std::move(text);
    return p;
}

ContentPart image_part() {
    ContentPart p;
    p.type = ContentPart::Type::ImageUrl;
    // Keyword-laden on purpose: image data must never be searched.
    p.image_url.url = "https://example.test/screenshot-list the-who are you.png";
    return p;
}

ContentPart other_part() {
    ContentPart p;
    p.type = ContentPart::Type::Other;
    p.raw.text = R"({"type":"input_audio","input_audio":{"data":"list the files"}})";
    return p;
}

ChatMessage null_content_user() {
    ChatMessage m;
    m.role = MessageRole::User;
    m.content.value = MessageContent::Missing::Null;
    return m;
}

ChatMessage user_parts(std::vector<ContentPart> parts) {
    ChatMessage m;
    m.role = MessageRole::User;
    m.content.value = std::move(parts);
    return m;
}

constexpr std::string_view kNoUser = "No user message found";
constexpr std::string_view kNoMatch = "No patterns matched, using default";

struct Expected {
    Intent intent;
    float confidence;
    std::string_view reasoning;
};

constexpr Expected kShell{Intent::Shell, 0.8f, "Matched shell-related keywords"};
constexpr Expected kMeta{Intent::Meta, 0.9f, "Matched meta-question keywords"};
constexpr Expected kSimple{Intent::SimpleCode, 0.7f, "Matched simple code keywords"};
constexpr Expected kDebug{Intent::Debug, 0.75f, "Matched debug/error keywords"};
constexpr Expected kVision{Intent::Vision, 0.8f, "Matched vision-related keywords"};
constexpr Expected kReview{Intent::Review, 0.7f, "Matched review/analysis keywords"};
constexpr Expected kArch{Intent::Architecture, 0.7f, "Matched architecture/design keywords"};
constexpr Expected kExplore{Intent::Exploration, 0.7f, "Matched exploration/understanding keywords"};
constexpr Expected kUnknownNoMatch{Intent::Unknown, 0.3f, kNoMatch};
constexpr Expected kUnknownNoUser{Intent::Unknown, 0.3f, kNoUser};

struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    Expected expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClassifyTable : public ::testing::TestWithParam<Case> {};

TEST_P(ClassifyTable, Classifies) {
    const Case& c = GetParam();
    const std::vector<ChatMessage> before = c.messages;
    const IntentClassification r = FastClassifier::classify_fast(c.messages);
    EXPECT_EQ(intent_name(r.intent), intent_name(c.expected.intent));
    // Exact 32-bit values: the route decision compares them with the threshold as floats.
    EXPECT_EQ(r.confidence, c.expected.confidence);
    EXPECT_EQ(r.reasoning, c.expected.reasoning);
    EXPECT_EQ(c.messages, before);
}

std::vector<Case> group_cases() {
    return {
        // One hit per group, reached only when no earlier group matches.
        {"shell_list_the", {user("list the modules")}, kShell},
        {"shell_ls_space", {user("ls -la in src")}, kShell},
        {"shell_test_last_keyword", {user("unit test")}, kShell},
        {"meta", {user("what are you exactly")}, kMeta},
        {"meta_limitations", {user("limitations?")}, kMeta},
        {"simple_fix", {user("fix the loop")}, kSimple},
        {"simple_one_liner", {user("a one-liner please")}, kSimple},
        {"debug_exception", {user("an exception occurred")}, kDebug},
        {"vision_diagram", {user("a diagram of it")}, kVision},
        {"review_audit", {user("audit this module")}, kReview},
        {"review_check_space", {user("check this")}, kReview},
        {"arch_refactor", {user("refactor the parser")}, kArch},
        {"arch_plan_space", {user("plan a migration")}, kArch},
        {"explore_explain", {user("explain it")}, kExplore},
        {"explore_show_me_the", {user("show me the code")}, kExplore},
        {"no_keyword", {user("thanks")}, kUnknownNoMatch},
    };
}

std::vector<Case> order_cases() {
    return {
        {"overlap_fix_failing_test_is_shell", {user("fix the failing test")}, kShell},
        {"why_does_this_crash_is_debug", {user("why does this crash")}, kDebug},
        {"see_the_error_is_debug_not_vision", {user("see the error")}, kDebug},
        {"find_where_is_shell_not_exploration", {user("find where the config is loaded")}, kShell},
        {"how_does_this_work_is_exploration", {user("how does this work")}, kExplore},
        {"error_in_is_simple_before_debug", {user("error in my code")}, kSimple},
        {"meta_before_simple_code", {user("help me understand who are you")}, kMeta},
        {"image_of_design_is_vision", {user("an image of the design")}, kVision},
    };
}

std::vector<Case> substring_cases() {
    return {
        {"test_inside_latest", {user("the latest release")}, kShell},
        {"build_inside_rebuild", {user("rebuild it")}, kShell},
        {"bug_inside_debugger", {user("a debugger")}, kDebug},
        {"ls_without_space", {user("ls")}, kUnknownNoMatch},
        {"run_at_end", {user("let it run")}, kUnknownNoMatch},
        {"run_followed_by_newline", {user("run\nnow")}, kUnknownNoMatch},
        {"ls_followed_by_tab", {user("ls\t-la")}, kUnknownNoMatch},
        {"upper_case_lowered_first", {user("Who Are You?")}, kMeta},
        {"upper_shell", {user("LIST THE FILES")}, kShell},
    };
}

std::vector<Case> selection_cases() {
    return {
        {"only_last_user_message",
         {user("list the modules"), text_msg(MessageRole::Assistant, "done"), user("thanks")},
         kUnknownNoMatch},
        {"trailing_assistant_ignored",
         {user("who are you"), text_msg(MessageRole::Assistant, "list the files")},
         kMeta},
        {"system_and_assistant_only",
         {text_msg(MessageRole::System, "list the files"), text_msg(MessageRole::Assistant, "who are you")},
         kUnknownNoUser},
        {"tool_only", {text_msg(MessageRole::Tool, "build output")}, kUnknownNoUser},
        {"developer_and_function_are_not_user",
         {text_msg(MessageRole::Developer, "list the files"), text_msg(MessageRole::Function, "who are you")},
         kUnknownNoUser},
        // A user turn without content reads as an empty text, not as an earlier message.
        {"null_content_last_user", {user("list the files"), null_content_user()}, kUnknownNoUser},
        {"other_part_not_searched", {user_parts({other_part(), text_part("thanks")})}, kUnknownNoMatch},
        {"no_messages", {}, kUnknownNoUser},
        // An empty last user message does not fall back to an earlier one.
        {"empty_last_user_text", {user("list the files"), user("")}, kUnknownNoUser},
        {"empty_part_list", {user_parts({})}, kUnknownNoUser},
        // Parts present, but no text: searched as an empty text.
        {"image_only_parts", {user_parts({image_part()})}, kUnknownNoMatch},
        {"single_empty_text_part", {user_parts({text_part("")})}, kUnknownNoMatch},
        {"text_and_image_parts", {user_parts({text_part("Explain this"), image_part()})}, kExplore},
        {"keyword_split_across_parts",
         {user_parts({text_part("who are"), text_part(" you")})},
         kUnknownNoMatch},
        {"keyword_split_across_parts_by_image",
         {user_parts({text_part("who are"), image_part(), text_part(" you")})},
         kUnknownNoMatch},
        {"keyword_in_later_part", {user_parts({text_part("hello"), text_part("LS -l")})}, kShell},
        {"parts_lowered_each", {user_parts({text_part("A"), text_part("WHO ARE YOU")})}, kMeta},
    };
}

std::vector<Case> unicode_cases() {
    const std::string long_prefix(20000, 'x');
    return {
        // Full mapping: U+0130 lowers to "i" + U+0307, which breaks "list the".
        {"dotted_capital_i_breaks_keyword", {user("L\u0130ST THE FILES")}, kUnknownNoMatch},
        // The Kelvin sign lowers to ASCII "k".
        {"kelvin_sign_lowers_to_k", {user("LOO\u212A FOR the config")}, kShell},
        {"non_ascii_text_still_lowered", {user("\u00C4rger: WHO ARE YOU")}, kMeta},
        {"non_ascii_in_one_part_only",
         {user_parts({text_part("\u00DCber"), text_part("SHOW FILES")})},
         kShell},
        {"long_non_ascii_keyword_at_end", {user("\u00C9" + long_prefix + "EXPLAIN")}, kExplore},
        {"invalid_utf8_does_not_crash", {user("\xFF\xFEWHO ARE YOU\xC3")}, kMeta},
        {"lone_continuation_bytes", {user("\x80\x80\x80")}, kUnknownNoMatch},
        {"embedded_nul", {user(std::string("WHO\0ARE YOU", 11))}, kUnknownNoMatch},
        {"embedded_nul_non_ascii", {user(std::string("\u00C4\0WHO ARE YOU", 14))}, kMeta},
    };
}

INSTANTIATE_TEST_SUITE_P(Groups, ClassifyTable, ::testing::ValuesIn(group_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Order, ClassifyTable, ::testing::ValuesIn(order_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Substrings, ClassifyTable, ::testing::ValuesIn(substring_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Selection, ClassifyTable, ::testing::ValuesIn(selection_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Unicode, ClassifyTable, ::testing::ValuesIn(unicode_cases()),
                         [](const auto& row) { return row.param.name; });

// Every keyword of every group, alone, classifies into its own group; a typo in the table or a
// group tested out of order shows up here.
TEST(ClassifierKeywords, EachKeywordAloneSelectsItsGroup) {
    struct Group {
        Expected expected;
        std::vector<std::string> keywords;
    };
    const std::vector<Group> groups = {
        {kShell,
         {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for",
          "look for", "run ", "execute ", "build", "compile", "test"}},
        {kMeta,
         {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
        {kSimple,
         {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
          "one-liner", "shorten", "simplify"}},
        {kDebug,
         {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it",
          "debug"}},
        {kVision,
         {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
        {kReview, {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
        {kArch,
         {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
          "implement", "plan "}},
        {kExplore,
         {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
          "show me the"}},
    };
    for (const auto& g : groups) {
        for (const auto& kw : g.keywords) {
            const std::vector<ChatMessage> msgs = {user(kw)};
            const auto r = FastClassifier::classify_fast(msgs);
            // "find where" holds the earlier SHELL keyword "find ": group order decides it.
            Expected want = g.expected;
            if (kw == "find where") want = kShell;
            EXPECT_EQ(intent_name(r.intent), intent_name(want.intent)) << kw;
            EXPECT_EQ(r.reasoning, want.reasoning) << kw;
        }
    }
}

TEST(IntentName, AllNineValues) {
    const std::pair<Intent, std::string_view> names[] = {
        {Intent::Shell, "SHELL"},
        {Intent::SimpleCode, "SIMPLE_CODE"},
        {Intent::Debug, "DEBUG"},
        {Intent::Architecture, "ARCHITECTURE"},
        {Intent::Exploration, "EXPLORATION"},
        {Intent::Review, "REVIEW"},
        {Intent::Meta, "META"},
        {Intent::Vision, "VISION"},
        {Intent::Unknown, "UNKNOWN"},
    };
    for (std::uint8_t v = 0; v < 9; ++v) {
        EXPECT_EQ(static_cast<std::uint8_t>(names[v].first), v);
        EXPECT_EQ(intent_name(names[v].first), names[v].second);
    }
    static_assert(sizeof(Intent) == 1);
}

// Reference: the groups tested one keyword at a time over the lower-cased text.
Intent sequential_reference(std::string_view lowered) {
    const std::vector<std::pair<Intent, std::vector<std::string_view>>> groups = {
        {Intent::Shell,
         {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for",
          "look for", "run ", "execute ", "build", "compile", "test"}},
        {Intent::Meta,
         {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
        {Intent::SimpleCode,
         {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
          "one-liner", "shorten", "simplify"}},
        {Intent::Debug,
         {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it",
          "debug"}},
        {Intent::Vision,
         {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
        {Intent::Review,
         {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
        {Intent::Architecture,
         {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
          "implement", "plan "}},
        {Intent::Exploration,
         {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
          "show me the"}},
    };
    for (const auto& [intent, keywords] : groups) {
        for (auto kw : keywords) {
            if (lowered.find(kw) != std::string_view::npos) return intent;
        }
    }
    return Intent::Unknown;
}

// Texts stitched from keyword pieces, near-misses and fillers, so that keywords of several
// groups appear, overlap, sit at the very start and end, and break off one byte short.
TEST(ClassifierSearch, AgreesWithKeywordByKeywordSearch) {
    const std::vector<std::string> pieces = {
        "list the",     "LIST",         " the",        "show files",  "ls",
        "ls ",          "dir",          " ",           "find ",       "FIND",
        "grep",         "count",        " files",      "how many",    "search for",
        "look ",        "for",          "run",         "run ",        "execute",
        "build",        "bui",          "ld",          "compile",     "te",
        "st",           "test",         "who are",     " you",        "what are you",
        "about you",    "your name",    "limitations", "fix",         "fix ",
        "error",        " in",          "syntax",      "regex",       "how do i",
        "how do i ",    "what is the ", "what does",   "help me ",    "one-liner",
        "shorten",      "simplify",     "exception",   "stack trace", "crash",
        "bug",          "failed to",    "not working", "why is it",   "debug",
        "screenshot",   "image",        "picture",     "photo",       "diagram",
        "look at this", "see attached", "see the",     "see",         "review",
        "audit",        "security",     "performance", "analyze",     "check",
        "check ",       "assess",       "evaluate",    "design",      "refactor",
        "architecture", "improve",      "restructure", "pattern",     "new feature",
        "implement",    "plan",         "plan ",       "how does",    "how does this work",
        "where is",     "find where",   "understand",  "explain",     "document",
        "show me the",  "\n",           "\t",          "x",           "y",
        "\u00E9",       "\u0130",       "\u212A",      "\xFF",        std::string("\0", 1),
        "lorem ipsum "};
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::size_t matched = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        const std::size_t count = 1 + next() % 12;
        for (std::size_t i = 0; i < count; ++i) text += pieces[next() % pieces.size()];
        const std::vector<ChatMessage> msgs = {user(text)};
        const Intent want = sequential_reference(unicode_lowercase(text));
        const Intent got = FastClassifier::classify_fast(msgs).intent;
        ASSERT_EQ(intent_name(got), intent_name(want)) << "text: " << testing::PrintToString(text);
        if (want != Intent::Unknown) ++matched;
    }
    EXPECT_GT(matched, 1000u);  // the generator must exercise the groups, not only misses
}

}  // namespace
}  // namespace tollmark
