#include "intent/classifier.hpp"

#include "intent/evidence.hpp"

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

constexpr std::size_t evidence_max() { return evidence::kMaxQuickBytes; }

constexpr std::string_view kNoUser = "No user message found";
constexpr std::string_view kNoMatch = "No patterns matched, using default";

struct Expected {
    Intent intent;
    float confidence;
    std::string_view reasoning;
};

constexpr Expected kCommand{Intent::Shell, 0.8f, "A literal command"};
constexpr Expected kFiles{Intent::Shell, 0.8f,
                          "A short request about files, folders, git or the environment"};
constexpr Expected kShellWords{Intent::Shell, 0.5f,
                               "Shell words, but neither a command nor a short request about files"};
constexpr Expected kMeta{Intent::Meta, 0.9f, "A question about the assistant itself"};
constexpr Expected kSimple{Intent::SimpleCode, 0.7f, "Matched simple code keywords"};
constexpr Expected kDebug{Intent::Debug, 0.75f, "Matched debug/error keywords"};
constexpr Expected kVision{Intent::Vision, 0.8f, "Matched vision-related keywords"};
constexpr Expected kReview{Intent::Review, 0.7f, "Matched review/analysis keywords"};
constexpr Expected kArch{Intent::Architecture, 0.7f, "Matched architecture/design keywords"};
constexpr Expected kExplore{Intent::Exploration, 0.7f, "Matched exploration/understanding keywords"};
constexpr Expected kUnknownNoMatch{Intent::Unknown, 0.3f, kNoMatch};
constexpr Expected kUnknownNoUser{Intent::Unknown, 0.3f, kNoUser};
constexpr Expected kUnknownTask{Intent::Unknown, 0.3f, "Asks for work, not a quick request"};
constexpr Expected kOnlyInjected{Intent::Unknown, 0.3f, "Only injected context blocks, no words of the user"};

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
        // One hit per group of work, reached only when no earlier group matches.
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
        {"task_without_group_keyword", {user("why")}, kUnknownTask},
    };
}

// Group order settles overlaps between the groups of work.
std::vector<Case> order_cases() {
    return {
        {"fix_the_failing_test_is_simple_code", {user("fix the failing test")}, kSimple},
        {"why_does_this_crash_is_debug", {user("why does this crash")}, kDebug},
        {"see_the_error_is_debug_not_vision", {user("see the error")}, kDebug},
        {"find_where_is_exploration", {user("find where the config is loaded")}, kExplore},
        {"how_does_this_work_is_exploration", {user("how does this work")}, kExplore},
        {"error_in_is_simple_before_debug", {user("error in my code")}, kSimple},
        {"help_me_understand_is_simple_code", {user("help me understand who are you")}, kSimple},
        {"image_of_design_is_vision", {user("an image of the design")}, kVision},
    };
}

// SHELL and META come from evidence: a literal command, a short request about files, folders,
// git or the environment, a question about the assistant.
std::vector<Case> evidence_cases() {
    return {
        {"command_ls", {user("ls -la in src")}, kCommand},
        {"command_git", {user("git log --oneline -5")}, kCommand},
        {"command_bare", {user("pwd")}, kCommand},
        {"command_pipe", {user("ps aux | grep node")}, kCommand},
        {"command_dollar_prompt", {user("$ git stash list")}, kCommand},
        {"command_after_run_in_backticks", {user("run `npm test`")}, kCommand},
        {"command_script_path", {user("./scripts/setup.sh --fast")}, kCommand},
        // Words that start sentences are commands only with arguments after them.
        {"plain_word_command_with_args", {user("find . -name '*.py'")}, kCommand},
        {"plain_word_command_subcommand", {user("make clean")}, kCommand},
        {"plain_word_sentence_is_not_a_command", {user("make it faster")}, kUnknownNoMatch},
        {"plain_word_alone_is_not_a_command", {user("go")}, kUnknownNoMatch},
        {"whole_command_alone", {user("uptime")}, kCommand},
        {"which_program", {user("which python3")}, kCommand},
        {"which_word_is_not_a_command", {user("which one")}, kUnknownNoMatch},
        {"follow_up_is_not_a_subcommand", {user("go on")}, kUnknownNoMatch},
        {"state_question", {user("what is the current branch?")}, kFiles},
        {"state_question_in", {user("what's in here?")}, kFiles},
        // A hyphenated name is not read as words: "feature" is no edit here.
        {"hyphenated_branch_name", {user("create branch feature-x")}, kFiles},
        // A command may quote problem words and edits as its arguments.
        {"command_greps_for_error", {user("grep -rn error src/")}, kCommand},
        {"command_git_add", {user("git add .")}, kCommand},
        {"command_argument_names_a_component", {user("ls src/components")}, kCommand},
        {"request_list_files", {user("list the files in this directory")}, kFiles},
        {"request_branch_question", {user("Which branch am I on?")}, kFiles},
        {"request_polite_lead", {user("could you please show me the git log")}, kFiles},
        {"request_file_name_is_the_object", {user("show me README.md")}, kFiles},
        {"request_dotfile", {user("can you show me the contents of .env.example")}, kFiles},
        {"request_strong_verb_alone", {user("Run the tests")}, kFiles},
        {"request_create_folder", {user("create a folder named tmp")}, kFiles},
        // Creating a file with content in it is writing code.
        {"create_file_with_content_is_work",
         {user("create a file utils.py with a date parser")},
         kUnknownNoMatch},
        {"meta_who", {user("Who Are You?")}, kMeta},
        {"meta_model", {user("What model are you?")}, kMeta},
        {"meta_tools", {user("Which tools do you have?")}, kMeta},
        {"meta_phrase_beats_what_do", {user("what do you know about yourself?")}, kMeta},
        {"meta_whole_prompt_in_quotes", {user("\"What model are you?\"")}, kMeta},
        // A verb without an object about files or the environment is not shell-like.
        {"weak_verb_without_object", {user("show me the weather")}, kExplore},
        // Shell words without the shape of a request stay below the default threshold.
        {"shell_words_only", {user("the build, then the next")}, kShellWords},
    };
}

// Asking for work is never shell-like or a question about the assistant, whatever it quotes.
std::vector<Case> task_cases() {
    return {
        {"explain_quoting_a_command", {user("explain why `rm -rf` follows this symlink")}, kExplore},
        {"ci_job_that_builds_and_tests",
         {user("add a CI job that builds and tests on every push")},
         kUnknownTask},
        {"why_does_command_fail", {user("why does `make test` fail? fix it")}, kSimple},
        {"summarize_a_diff", {user("Summarize the details of this diff: git diff HEAD~1")}, kExplore},
        {"write_into_a_file", {user("write a function that parses a date in src/dates.py")}, kArch},
        {"meta_phrase_with_work", {user("are you able to write a parser?")}, kArch},
        {"concept_question_about_git",
         {user("What's the difference between git merge and rebase?")},
         kUnknownTask},
        {"problem_words", {user("show the logs, the server crashed")}, kDebug},
        // "What is X?" asks for a concept; how-to questions about commands are explanations.
        {"concept_question", {user("what is git?")}, kUnknownTask},
        {"how_to_question_about_a_command",
         {user("what's the command to list files by size?")},
         kUnknownTask},
        {"hyphenated_phrase_still_read", {user("list the trade-offs of git flow")}, kUnknownTask},
        // Stems match every inflection: "upgrading" is an edit like "upgrade".
        {"inflected_edit_word", {user("show the files after upgrading node")}, kUnknownTask},
    };
}

std::vector<Case> word_cases() {
    return {
        // Keywords match at the start of a word only.
        {"test_inside_latest", {user("the latest release")}, kUnknownNoMatch},
        {"build_inside_rebuild", {user("rebuild it")}, kUnknownNoMatch},
        {"ls_inside_skills", {user("skills and tools")}, kUnknownNoMatch},
        {"bug_inside_debugger_is_debug", {user("a debugger")}, kDebug},
        {"error_inside_terror", {user("terror")}, kUnknownNoMatch},
        {"keyword_after_punctuation", {user("(explain)")}, kExplore},
        {"ls_alone", {user("ls")}, kCommand},
        {"upper_case_lowered_first", {user("WHO ARE YOU?")}, kMeta},
        {"upper_request", {user("LIST THE FILES")}, kFiles},
    };
}

// What clients inject ahead of the user's words is not read.
std::vector<Case> injected_cases() {
    const std::string reminder =
        "<system-reminder>\nskills: build, test, ls -la, run scripts, explain code, who are you\n"
        "</system-reminder>";
    const std::string environment =
        "<environment_details>\nsrc/\nbuild/\nCurrent time: now\n</environment_details>";
    return {
        {"reminder_parts_ahead_of_words",
         {user_parts(
             {text_part(reminder), text_part(reminder), text_part("Summarize the details of this diff")})},
         kExplore},
        {"reminder_parts_ahead_of_a_command",
         {user_parts({text_part(reminder), text_part("git status")})},
         kCommand},
        {"leading_blocks_in_one_text",
         {user(reminder + "\n" + environment + "\n\nwhat model are you?")},
         kMeta},
        {"block_with_attributes", {user("<file path=\"a.txt\">build test</file> thanks")}, kUnknownNoMatch},
        {"only_injected_parts", {user_parts({text_part(reminder), text_part(environment)})}, kOnlyInjected},
        {"only_injected_text", {user(reminder)}, kOnlyInjected},
        // A block in the middle of the words is the user's own text.
        {"block_after_words_is_read", {user("explain <code>x</code>")}, kExplore},
        // An unclosed tag is not a block.
        {"unclosed_tag_is_read", {user("<system-reminder> explain this")}, kExplore},
        {"mismatched_close_is_read", {user("<a>explain</b>")}, kExplore},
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
        {"keyword_split_across_parts", {user_parts({text_part("see"), text_part(" the")})}, kUnknownNoMatch},
        {"keyword_split_across_parts_by_image",
         {user_parts({text_part("see"), image_part(), text_part(" the")})},
         kUnknownNoMatch},
        {"command_in_later_part", {user_parts({text_part("hello"), text_part("LS -l")})}, kShellWords},
        {"parts_lowered_each", {user_parts({text_part("A"), text_part("EXPLAIN")})}, kExplore},
    };
}

// Longer than any quick request: only the groups of work are searched.
std::vector<Case> length_cases() {
    const std::string filler(evidence_max() - 10, 'x');
    return {
        {"command_at_the_limit", {user("git status " + std::string(evidence_max() - 11, 'x'))}, kCommand},
        {"command_over_the_limit",
         {user("git status " + std::string(evidence_max() - 10, 'x'))},
         kUnknownNoMatch},
        {"meta_over_the_limit", {user("who are you? " + filler)}, kUnknownNoMatch},
        {"group_still_named_when_long", {user(filler + " please explain")}, kExplore},
    };
}

std::vector<Case> unicode_cases() {
    const std::string long_prefix(20000, 'x');
    return {
        // Full mapping: U+0130 lowers to "i" + U+0307, which breaks "list".
        {"dotted_capital_i_breaks_keyword", {user("L\u0130ST THE FILES")}, kUnknownNoMatch},
        // The Kelvin sign lowers to ASCII "k".
        {"kelvin_sign_lowers_to_k", {user("CHEC\u212A this")}, kReview},
        {"non_ascii_text_still_lowered", {user("\u00C4rger: WHO ARE YOU")}, kMeta},
        {"non_ascii_in_one_part_only",
         {user_parts({text_part("\u00DCber"), text_part("EXPLAIN")})},
         kExplore},
        {"long_non_ascii_keyword_at_end", {user("\u00C9" + long_prefix + " EXPLAIN")}, kExplore},
        // A non-ASCII letter is part of the word: no keyword starts inside "\u00E9explain".
        {"non_ascii_letter_before_keyword", {user("\u00C9EXPLAIN")}, kUnknownNoMatch},
        {"invalid_utf8_does_not_crash", {user("\xFF\xFE WHO ARE YOU? \xC3")}, kMeta},
        {"lone_continuation_bytes", {user("\x80\x80\x80")}, kUnknownNoMatch},
        {"embedded_nul_splits_a_keyword", {user(std::string("EXPL\0AIN", 8))}, kUnknownNoMatch},
        {"embedded_nul_non_ascii", {user(std::string("\u00C4\0WHO ARE YOU", 14))}, kMeta},
    };
}

INSTANTIATE_TEST_SUITE_P(Groups, ClassifyTable, ::testing::ValuesIn(group_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Order, ClassifyTable, ::testing::ValuesIn(order_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Evidence, ClassifyTable, ::testing::ValuesIn(evidence_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Tasks, ClassifyTable, ::testing::ValuesIn(task_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Words, ClassifyTable, ::testing::ValuesIn(word_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Injected, ClassifyTable, ::testing::ValuesIn(injected_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Length, ClassifyTable, ::testing::ValuesIn(length_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Selection, ClassifyTable, ::testing::ValuesIn(selection_cases()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Unicode, ClassifyTable, ::testing::ValuesIn(unicode_cases()),
                         [](const auto& row) { return row.param.name; });

// Every keyword of every group, alone, classifies into its own group; a typo in the table or a
// group tested out of order shows up here.
// The groups of work, as the classifier tests them.
const std::vector<std::pair<Expected, std::vector<std::string_view>>>& work_groups() {
    static const std::vector<std::pair<Expected, std::vector<std::string_view>>> groups = {
        {kSimple,
         {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
          "one-liner", "shorten", "simplify"}},
        {kDebug,
         {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it",
          "debug"}},
        {kVision,
         {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
        {kReview,
         {"review", "audit", "security", "performance", "analyze", "analyse", "check ", "assess", "evaluate",
          "compare"}},
        {kArch,
         {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
          "implement", "plan ", "write"}},
        {kExplore,
         {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
          "show me the", "summar"}},
    };
    return groups;
}

// Every keyword of every group, alone, classifies into its own group; a typo in the table or a
// group tested out of order shows up here.
TEST(ClassifierKeywords, EachKeywordAloneSelectsItsGroup) {
    for (const auto& [expected, keywords] : work_groups()) {
        for (auto kw : keywords) {
            const std::vector<ChatMessage> msgs = {user(std::string(kw))};
            const auto r = FastClassifier::classify_fast(msgs);
            EXPECT_EQ(intent_name(r.intent), intent_name(expected.intent)) << kw;
            EXPECT_EQ(r.reasoning, expected.reasoning) << kw;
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

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// Reference: the groups tested one keyword at a time over the lower-cased text, each keyword
// at every word start.
Intent sequential_reference(std::string_view lowered) {
    for (const auto& [expected, keywords] : work_groups()) {
        for (auto kw : keywords) {
            for (auto pos = lowered.find(kw); pos != std::string_view::npos;
                 pos = lowered.find(kw, pos + 1)) {
                if (pos == 0 || !is_word_byte(static_cast<unsigned char>(lowered[pos - 1]))) {
                    return expected.intent;
                }
            }
        }
    }
    return Intent::Unknown;
}

// Texts stitched from keyword pieces, near-misses and fillers, so that keywords of several
// groups appear, overlap, sit at the very start and end, and break off one byte short.
TEST(ClassifierSearch, AgreesWithKeywordByKeywordSearch) {
    const std::vector<std::string> pieces = {"list the",
                                             "LIST",
                                             " the",
                                             "show files",
                                             "ls",
                                             "ls ",
                                             "dir",
                                             " ",
                                             "find ",
                                             "FIND",
                                             "grep",
                                             "count",
                                             " files",
                                             "how many",
                                             "search for",
                                             "look ",
                                             "for",
                                             "run",
                                             "run ",
                                             "execute",
                                             "build",
                                             "bui",
                                             "ld",
                                             "compile",
                                             "te",
                                             "st",
                                             "test",
                                             "who are",
                                             " you",
                                             "what are you",
                                             "about you",
                                             "your name",
                                             "limitations",
                                             "fix",
                                             "fix ",
                                             "error",
                                             " in",
                                             "syntax",
                                             "regex",
                                             "how do i",
                                             "how do i ",
                                             "what is the ",
                                             "what does",
                                             "help me ",
                                             "one-liner",
                                             "shorten",
                                             "simplify",
                                             "exception",
                                             "stack trace",
                                             "crash",
                                             "bug",
                                             "failed to",
                                             "not working",
                                             "why is it",
                                             "debug",
                                             "screenshot",
                                             "image",
                                             "picture",
                                             "photo",
                                             "diagram",
                                             "look at this",
                                             "see attached",
                                             "see the",
                                             "see",
                                             "review",
                                             "audit",
                                             "security",
                                             "performance",
                                             "analyze",
                                             "check",
                                             "check ",
                                             "assess",
                                             "evaluate",
                                             "design",
                                             "refactor",
                                             "architecture",
                                             "improve",
                                             "restructure",
                                             "pattern",
                                             "new feature",
                                             "implement",
                                             "plan",
                                             "plan ",
                                             "how does",
                                             "how does this work",
                                             "where is",
                                             "find where",
                                             "understand",
                                             "explain",
                                             "document",
                                             "show me the",
                                             "\n",
                                             "\t",
                                             "x",
                                             "y",
                                             "\u00E9",
                                             "\u0130",
                                             "\u212A",
                                             "\xFF",
                                             std::string("\0", 1),
                                             "lorem ipsum ",
                                             "re",
                                             "_",
                                             "analyse",
                                             "compare",
                                             "write",
                                             "summar",
                                             "1"};
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::size_t matched = 0;
    // Longer than a quick request, so that only the keyword search speaks.
    std::string filler;
    while (filler.size() <= evidence_max()) filler += "lorem ipsum ";
    for (int round = 0; round < 5000; ++round) {
        std::string text = filler;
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

// Short texts from command, request and task pieces, with quotes, tags and paths cut at odd
// places: a block of injected context ahead of them never changes the result, and the text and
// message entry points agree.
TEST(ClassifierEvidence, InjectedBlockAheadNeverChangesTheResult) {
    const std::vector<std::string> pieces = {
        "git",     " status",  "ls",    " -la",    " src/",  "explain", " why", "`rm -rf`",
        "\"",      "'",        "`",     "<a>",     "</a>",   "<",       "</",   ">",
        "who",     " are",     " you",  "?",       " the",   " files",  "list", " notes.txt",
        ".env",    "run ",     "make",  " clean",  "fix",    " error",  "\n",   " ",
        "please ", "can you ", "which", " branch", "\u00C9", "create",  " a",   " folder"};
    const std::string block =
        "<system-reminder>\nskills: build, test, ls -la, who are you\n</system-reminder>\n";
    std::uint32_t seed = 777;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::size_t quick = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        const std::size_t count = 1 + next() % 8;
        for (std::size_t i = 0; i < count; ++i) text += pieces[next() % pieces.size()];
        const auto alone = FastClassifier::classify_text(text);
        const auto behind_block = FastClassifier::classify_text(block + text);
        const std::vector<ChatMessage> as_parts = {user_parts({text_part(block), text_part(text)})};
        const auto parts = FastClassifier::classify_fast(as_parts);
        const auto printed = testing::PrintToString(text);
        // A text that is itself a block, or white space, adds no words to the block.
        const bool words = text.find_first_not_of(" \n") != std::string::npos;
        if (words && alone.reasoning != "Only injected context blocks, no words of the user") {
            ASSERT_EQ(behind_block.reasoning, alone.reasoning) << printed;
            ASSERT_EQ(parts.reasoning, alone.reasoning) << printed;
        }
        ASSERT_EQ(FastClassifier::classify_fast(std::vector<ChatMessage>{user(text)}).reasoning,
                  alone.reasoning)
            << printed;
        if (alone.intent == Intent::Shell || alone.intent == Intent::Meta) ++quick;
    }
    EXPECT_GT(quick, 100u);  // the pieces must reach the evidence rules, not only misses
}

}  // namespace
}  // namespace tollmark
