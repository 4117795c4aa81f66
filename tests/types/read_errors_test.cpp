// Bodies the reader refuses: JSON of the wrong shape with its exact text, and text that is not
// JSON at all, wherever in the body the fault sits.
#include <gtest/gtest.h>

#include <string>

#include "types/chat.hpp"

namespace tollmark {
namespace {

// The argument goes between the array brackets unchanged, so it may hold several messages
// separated by commas: later_message passes three and expects its error at messages[2]. Nothing is
// escaped or checked here, which lets the syntax cases pass broken JSON through.
std::string with_message(std::string_view message_json) {
    return R"({"model":"m","messages":[)" + std::string(message_json) + "]}";
}

// The key lands after complete `model` and `messages` fields, so a refusal comes from the argument
// and not from a missing required key. The argument may hold more than one pair, as in
// duplicate_after_null, which gives `temperature` twice.
std::string with_key(std::string_view key_and_value) {
    return R"({"model":"m","messages":[],)" + std::string(key_and_value) + "}";
}

// The role is fixed and valid, so shape errors are reported under messages[0].content. The
// argument is JSON source, which means a string has to bring its own quotes.
std::string with_content(std::string_view content_json) {
    return with_message(R"({"role":"user","content":)" + std::string(content_json) + "}");
}

// Goes through with_key, so the object ends up at tools[0].function, the path with which the
// expected messages begin.
std::string with_tool(std::string_view function_json) {
    return with_key(R"("tools":[{"type":"function","function":)" + std::string(function_json) + "}]");
}

// The message is compared in full, path included. A wrong value is named by its own path, as in
// messages[0].role, while a missing or repeated key of a plain struct is reported at the object
// that holds it, as in "messages[0]: missing field `role`". At the root there is no path, so the
// text starts directly with the reason.
struct ShapeCase {
    const char* name;
    std::string body;
    std::string message;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ShapeError : public testing::TestWithParam<ShapeCase> {};

// Calls read_chat_request directly, so the expected texts lack the prefixes that the extractor
// puts in front of them.
TEST_P(ShapeError, IsRefusedWithItsText) {
    auto req = read_chat_request(GetParam().body);
    // An ASSERT, because the lines below read the error, which an accepted body does not have.
    ASSERT_FALSE(req) << GetParam().body;
    // The flag separates JSON of the wrong shape from text that is not JSON. The SyntaxError table
    // below expects the opposite value.
    EXPECT_FALSE(req.error().syntax) << req.error().message;
    EXPECT_EQ(req.error().message, GetParam().message);
}

// An untagged value has no single expected form to blame, so a shape fault inside it yields this
// one text and the path stops at content. A part without its type, an image without its url and a
// plain number all read the same, and a repeated url inside a part is not named either, unlike a
// repeated role in a message.
const std::string kMC = "data did not match any variant of untagged enum MessageContent";
// tool_choice behaves the same way: an object without a function and one whose function lacks a
// name both stop at tool_choice instead of naming the missing key.
const std::string kTC = "data did not match any variant of untagged enum ToolChoice";
// Shared tail of the unknown role errors. The order of the names is part of the compared text, so
// adding or reordering roles in the reader's message means changing this too.
const std::string kRoles = "expected one of `system`, `user`, `assistant`, `tool`, `developer`, `function`";

// Repeats count by key, not by value: a null `temperature` followed by 0.5 is still a duplicate,
// and an escaped spelling of `model` is decoded before the comparison. For max_tokens, 4294967296
// is 2^32, one above the largest u32, and gives invalid value, as -1 does. 1.5, 100.0 and 1e3 are
// floating point by their spelling and give invalid type, even where the number is whole. 1e39
// exceeds the largest f32, about 3.4e38. Long input is quoted short: 300 letters come back as 100
// and three dots.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ShapeError,
    testing::Values(
        // Required keys.
        ShapeCase{"missing_model", R"({"messages":[]})", "missing field `model`"},
        ShapeCase{"missing_messages", R"({"model":"m"})", "missing field `messages`"},
        ShapeCase{"missing_role", with_message(R"({"content":"c"})"), "messages[0]: missing field `role`"},
        ShapeCase{"missing_role", with_message(R"({"content":"c"})"), "messages[0]: missing field `role`"},
        ShapeCase{"tool_without_name", with_tool(R"({"description":"d","parameters":{}})"),
                  "tools[0].function: missing field `name`"},
        ShapeCase{"tool_description_number", with_tool(R"({"name":"f","description":1})"),
                  "tools[0].function.description: invalid type: integer `1`, expected a string"},
        ShapeCase{"tool_without_function", with_key(R"("tools":[{"type":"function"}])"),
                  "tools[0]: missing field `function`"},
        ShapeCase{"tool_call_without_id",
                  with_message(R"({"role":"assistant","content":"","tool_calls":[{"type":"function",)"
                               R"("function":{"name":"f","arguments":""}}]})"),
                  "messages[0].tool_calls[0]: missing field `id`"},
        ShapeCase{
            "tool_call_without_arguments",
            with_message(R"({"role":"assistant","content":"","tool_calls":[{"id":"i","type":"function",)"
                         R"("function":{"name":"f"}}]})"),
            "messages[0].tool_calls[0].function: missing field `arguments`"},
        ShapeCase{"stream_options_list", with_key(R"("stream_options":[])"),
                  "stream_options: invalid type: sequence, expected struct StreamOptions"},
        ShapeCase{"required_key_null", R"({"model":null,"messages":[]})",
                  "model: invalid type: null, expected a string"},
        ShapeCase{"include_usage_number", with_key(R"("stream_options":{"include_usage":1})"),
                  "stream_options.include_usage: invalid type: integer `1`, expected a boolean"},

        // Message content, an untagged value.
        ShapeCase{"boolean_content", with_content("true"), "messages[0].content: " + kMC},
        ShapeCase{"number_content", with_content("5"), "messages[0].content: " + kMC},
        ShapeCase{"object_content", with_content(R"({"type":"text","text":"a"})"),
                  "messages[0].content: " + kMC},
        ShapeCase{"part_without_type", with_content(R"([{"text":"a"}])"), "messages[0].content: " + kMC},
        ShapeCase{"part_with_number_type", with_content(R"([{"type":"text","text":"a"},{"type":7}])"),
                  "messages[0].content: " + kMC},
        ShapeCase{"part_with_null_type", with_content(R"([{"type":null,"input_audio":{}}])"),
                  "messages[0].content: " + kMC},
        ShapeCase{"image_without_url", with_content(R"([{"type":"image_url","image_url":{"detail":"low"}}])"),
                  "messages[0].content: " + kMC},
        ShapeCase{"image_url_string", with_content(R"([{"type":"image_url","image_url":"u"}])"),
                  "messages[0].content: " + kMC},
        ShapeCase{"part_with_repeated_type", with_content(R"([{"type":"text","text":"a","type":"text"}])"),
                  "messages[0].content: " + kMC},
        ShapeCase{"text_part_without_text", with_content(R"([{"type":"text"}])"),
                  "messages[0].content: " + kMC},
        ShapeCase{"text_part_with_number", with_content(R"([{"text":5,"type":"text"}])"),
                  "messages[0].content: " + kMC},
        ShapeCase{"image_part_without_url",
                  with_content(R"([{"type":"image_url","image_url":{"detail":"low"}}])"),
                  "messages[0].content: " + kMC},
        ShapeCase{"image_part_with_string", with_content(R"([{"type":"image_url","image_url":"https://x"}])"),
                  "messages[0].content: " + kMC},
        ShapeCase{"part_not_object", with_content(R"(["a"])"), "messages[0].content: " + kMC},
        ShapeCase{"part_type_repeated", with_content(R"([{"type":"text","type":"text","text":"a"}])"),
                  "messages[0].content: " + kMC},

        // Roles.
        ShapeCase{"unknown_role", with_message(R"({"role":"critic","content":"c"})"),
                  "messages[0].role: unknown variant `critic`, " + kRoles},
        ShapeCase{"role_in_capitals", with_message(R"({"role":"User","content":"c"})"),
                  "messages[0].role: unknown variant `User`, " + kRoles},
        ShapeCase{"role_number", with_message(R"({"role":1,"content":"c"})"),
                  "messages[0].role: invalid type: integer `1`, expected variant identifier"},
        ShapeCase{
            "later_message",
            with_message(
                R"({"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"bot","content":"c"})"),
            "messages[2].role: unknown variant `bot`, " + kRoles},

        // Tool choice, the other untagged value.
        ShapeCase{"tool_choice_number", with_key(R"("tool_choice":5)"), "tool_choice: " + kTC},
        ShapeCase{"tool_choice_list", with_key(R"("tool_choice":["auto"])"), "tool_choice: " + kTC},
        ShapeCase{"tool_choice_object_without_function", with_key(R"("tool_choice":{"type":"function"})"),
                  "tool_choice: " + kTC},
        ShapeCase{"tool_choice_function_without_name",
                  with_key(R"("tool_choice":{"type":"function","function":{}})"), "tool_choice: " + kTC},

        // Repeated known keys, at every level.
        ShapeCase{"duplicate_model", R"({"model":"a","messages":[],"model":"b"})", "duplicate field `model`"},
        ShapeCase{"duplicate_after_null", with_key(R"("temperature":null,"temperature":0.5)"),
                  "duplicate field `temperature`"},
        ShapeCase{"duplicate_escaped_key", R"({"model":"a","messages":[],"mod\u0065l":"b"})",
                  "duplicate field `model`"},
        ShapeCase{"duplicate_role", with_message(R"({"role":"user","content":"c","role":"user"})"),
                  "messages[0]: duplicate field `role`"},
        ShapeCase{"duplicate_url",
                  with_content(R"([{"type":"image_url","image_url":{"url":"a","url":"b"}}])"),
                  "messages[0].content: " + kMC},
        ShapeCase{"duplicate_tool_name",
                  with_tool(R"({"name":"f","name":"g","description":"d","parameters":{}})"),
                  "tools[0].function: duplicate field `name`"},
        ShapeCase{"duplicate_include_usage",
                  with_key(R"("stream_options":{"include_usage":true,"include_usage":true})"),
                  "stream_options: duplicate field `include_usage`"},

        // Wrong types.
        ShapeCase{"root_array", "[]", "invalid type: sequence, expected struct ChatCompletionRequest"},
        ShapeCase{"root_string", R"("x")",
                  "invalid type: string \"x\", expected struct ChatCompletionRequest"},
        ShapeCase{"root_null", "null", "invalid type: null, expected struct ChatCompletionRequest"},
        ShapeCase{"root_number", " 12 ", "invalid type: integer `12`, expected struct ChatCompletionRequest"},
        ShapeCase{"model_number", R"({"model":5,"messages":[]})",
                  "model: invalid type: integer `5`, expected a string"},
        ShapeCase{"messages_object", R"({"model":"m","messages":{}})",
                  "messages: invalid type: map, expected a sequence"},
        ShapeCase{"message_not_object", with_message("1"),
                  "messages[0]: invalid type: integer `1`, expected struct ChatMessage"},
        ShapeCase{"stop_number", with_key(R"("stop":5)"),
                  "stop: invalid type: integer `5`, expected a sequence"},
        ShapeCase{"stop_number_item", with_key(R"("stop":["a",1])"),
                  "stop[1]: invalid type: integer `1`, expected a string"},
        ShapeCase{"stream_string", with_key(R"("stream":"true")"),
                  "stream: invalid type: string \"true\", expected a boolean"},
        ShapeCase{"temperature_string", with_key(R"("temperature":"0.5")"),
                  "temperature: invalid type: string \"0.5\", expected f32"},
        ShapeCase{"temperature_beyond_f32", with_key(R"("temperature":1e39)"),
                  "temperature: invalid value: number `1e39` is out of range for f32"},
        ShapeCase{"max_tokens_negative", with_key(R"("max_tokens":-1)"),
                  "max_tokens: invalid value: integer `-1`, expected u32"},
        ShapeCase{"max_tokens_fraction", with_key(R"("max_tokens":1.5)"),
                  "max_tokens: invalid type: floating point `1.5`, expected u32"},
        ShapeCase{"max_tokens_float_integral", with_key(R"("max_tokens":100.0)"),
                  "max_tokens: invalid type: floating point `100.0`, expected u32"},
        ShapeCase{"max_tokens_exponent", with_key(R"("max_tokens":1e3)"),
                  "max_tokens: invalid type: floating point `1e3`, expected u32"},
        ShapeCase{"max_tokens_over_u32", with_key(R"("max_tokens":4294967296)"),
                  "max_tokens: invalid value: integer `4294967296`, expected u32"},
        ShapeCase{"max_tokens_over_u64", with_key(R"("max_tokens":123456789012345678901234567890)"),
                  "max_tokens: invalid value: integer `123456789012345678901234567890`, expected u32"},
        ShapeCase{"max_tokens_bool", with_key(R"("max_tokens":true)"),
                  "max_tokens: invalid type: boolean `true`, expected u32"},
        ShapeCase{"tools_object", with_key(R"("tools":{})"), "tools: invalid type: map, expected a sequence"},
        ShapeCase{"name_number", with_message(R"({"role":"user","content":"c","name":3})"),
                  "messages[0].name: invalid type: integer `3`, expected a string"},
        ShapeCase{"long_value_quoted_short",
                  with_message(R"({"role":")" + std::string(300, 'r') + R"(","content":"c"})"),
                  "messages[0].role: unknown variant `" + std::string(100, 'r') + "...`, " + kRoles}));

// Holds no expected text, since the table only requires that the refusal is marked as syntax and
// has a message. SyntaxErrorsSayWhere checks exact wording and positions.
struct SyntaxCase {
    const char* name;
    std::string body;
};

void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class SyntaxError : public testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxError, IsRefusedAsNotJson) {
    auto req = read_chat_request(GetParam().body);
    ASSERT_FALSE(req);
    // Syntax wins over shape. In bad_value_after_a_shape_error the number given for `model` is a
    // shape error by itself, yet the later [1,,] must turn the answer into a syntax error. The
    // reader therefore has to go on checking the rest of the body after it has met a wrong type.
    EXPECT_TRUE(req.error().syntax) << req.error().message;
    EXPECT_FALSE(req.error().message.empty());
}

// The brackets are balanced, so depth is the only thing wrong with the result: deep(2) is [[]].
// The levels a caller wraps around it, such as the root object, come on top of n.
std::string deep(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Values under ignored or unknown keys are held to the same grammar as known ones, so a bad
// literal in `strict` or `cache` refuses the whole body. An escaped high surrogate needs an
// escaped low one right after it; another high one or an ordinary character will not do. 1e400
// follows the number grammar but is beyond the range of a double, about 1.8e308, and counts as
// syntax here. By contrast, 1e39 fits a double and is a shape error in the table above, because
// only the f32 field is too small for it.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SyntaxError,
    testing::Values(
        SyntaxCase{"empty", ""}, SyntaxCase{"blank", " \r\n\t"},
        SyntaxCase{"unclosed_object", R"({"model":"m","messages":[])"},
        SyntaxCase{"unclosed_string", R"({"model":"m)"},
        SyntaxCase{"unclosed_array", R"({"model":"m","messages":[{"role":"user","content":"c"}})"},
        SyntaxCase{"trailing_garbage", R"({"model":"m","messages":[]} x)"},
        SyntaxCase{"trailing_brace", R"({"model":"m","messages":[]}})"},
        SyntaxCase{"second_document", R"({"model":"m","messages":[]} {})"},
        SyntaxCase{"trailing_after_scalar", "12 x"},
        SyntaxCase{"invalid_utf8_in_text", with_content("\"a\xff\"")},
        SyntaxCase{"overlong_utf8", with_content("\"\xc0\xaf\"")},
        SyntaxCase{"truncated_utf8", with_content("\"\xe6\x97\"")},
        SyntaxCase{"surrogate_bytes_utf8", with_content("\"\xed\xa0\x80\"")},
        SyntaxCase{"invalid_utf8_in_key", "{\"mo\xffl\":\"m\",\"messages\":[]}"},
        SyntaxCase{"raw_control_character", with_content("\"a\x01\"")},
        SyntaxCase{"raw_line_feed", with_content("\"a\nb\"")},
        SyntaxCase{"lone_high_surrogate", with_content(R"("\ud800")")},
        SyntaxCase{"lone_low_surrogate", with_content(R"("\udc00x")")},
        SyntaxCase{"bad_escape", with_content(R"("\q")")},
        SyntaxCase{"short_unicode_escape", with_content(R"("\u12")")},
        SyntaxCase{"high_surrogate_then_other_escape", with_content(R"("\ud83d\u0041")")},
        SyntaxCase{"high_surrogate_then_high", with_content(R"("\ud83d\ud83d")")},
        SyntaxCase{"bad_hex_digit", with_content(R"("abc\u00g1")")},
        SyntaxCase{"bad_escape_after_long_text", with_content("\"" + std::string(40, 'a') + R"(\a")")},
        SyntaxCase{"single_quotes", R"({'model':'m','messages':[]})"},
        SyntaxCase{"comment", "{\"model\":\"m\",/* c */\"messages\":[]}"},
        SyntaxCase{"trailing_comma_object", R"({"model":"m","messages":[],})"},
        SyntaxCase{"trailing_comma_array", R"({"model":"m","messages":[{"role":"user","content":"c"},]})"},
        SyntaxCase{"missing_colon", R"({"model" "m","messages":[]})"},
        SyntaxCase{"missing_comma", R"({"model":"m" "messages":[]})"},
        SyntaxCase{"nan", with_key(R"("temperature":NaN)")},
        SyntaxCase{"leading_zero", with_key(R"("max_tokens":01)")},
        SyntaxCase{"plus_sign", with_key(R"("temperature":+1)")},
        SyntaxCase{"bare_point", with_key(R"("temperature":.5)")},
        SyntaxCase{"number_with_letters", with_key(R"("temperature":1.5x)")},
        SyntaxCase{"huge_exponent", with_key(R"("temperature":1e400)")},
        SyntaxCase{"bad_literal", with_key(R"("stream":tru)")},
        SyntaxCase{"literal_with_tail", with_key(R"("stream":truex)")},
        // Faults inside values the reader keeps as text, or ignores.
        SyntaxCase{"bad_literal_in_extra", with_key(R"("x":[nul])")},
        SyntaxCase{"double_comma_in_extra", with_key(R"("x":[1,,2])")},
        SyntaxCase{"leading_zero_in_extra", with_key(R"("x":{"a":01})")},
        SyntaxCase{"bad_escape_in_extra", with_key(R"("x":"\x")")},
        SyntaxCase{"bad_escape_in_extra_key", with_key(R"("x":{"\x":1})")},
        SyntaxCase{"bad_literal_in_message_extra", with_message(R"({"role":"user","content":"c","x":fals})")},
        SyntaxCase{"bad_literal_in_parameters",
                   with_tool(R"({"name":"f","description":"d","parameters":{"a":[t]}})")},
        SyntaxCase{"bad_value_in_ignored_key",
                   with_tool(R"({"name":"f","description":"d","parameters":{},"strict":tru})")},
        SyntaxCase{"bad_value_in_ignored_part_key",
                   with_content(R"([{"type":"text","text":"a","cache":[1,]}])")},
        SyntaxCase{"bad_value_in_unselected_part_key",
                   with_content(R"([{"type":"text","text":"a","image_url":{"url":"u","x":[1 2]}}])")},
        SyntaxCase{"bad_value_after_a_shape_error", R"({"model":5,"messages":[],"x":[1,,]})"},
        SyntaxCase{"shape_error_then_cut_off", R"({"model":"m","messages":[{"role":"bot","content":"c"})"},
        // Nesting beyond 1024 levels: a clean error, no crash, in kept and ignored values alike.
        SyntaxCase{"deep_unclosed_extra", with_key("\"x\":" + std::string(100000, '['))},
        SyntaxCase{"deep_balanced_extra", with_key("\"x\":" + deep(100000))},
        SyntaxCase{"deep_objects_extra", with_key("\"x\":" +
                                                  [] {
                                                      std::string s;
                                                      // Each turn opens one more object, so the depth
                                                      // limit is tested on objects as well as on arrays.
                                                      for (int i = 0; i < 5000; ++i) s += "{\"a\":";
                                                      // The innermost 1 and the 5000 closing braces
                                                      // complete the JSON, which leaves depth as its only
                                                      // fault.
                                                      return s + "1" + std::string(5000, '}');
                                                  }())},
        SyntaxCase{"deep_parameters",
                   with_tool(R"({"name":"f","description":"d","parameters":)" + deep(2000) + "}")},
        SyntaxCase{"deep_ignored_key",
                   with_tool(R"({"name":"f","description":"d","parameters":{},"x":)" + deep(2000) + "}")},
        SyntaxCase{"deep_content", with_content(deep(100000))},
        SyntaxCase{"deep_root", std::string(100000, '[')}));

// 1000 arrays inside the root object make 1001 levels, under the limit of 1024.
TEST(ReadErrors, NestingUpToTheLimitIsAccepted) {
    auto req = read_chat_request(with_key("\"x\":" + deep(1000)));
    ASSERT_TRUE(req) << req.error().message;
    // An unknown key is kept as a pair whose second half holds the value as source text, so all
    // 2000 brackets must come back unchanged.
    EXPECT_EQ(req->extra.at(0).second.text, deep(1000));
}

TEST(ReadErrors, SyntaxErrorsSayWhere) {
    // Lines and columns count from 1, and a line feed starts a new line. On the third line the
    // key, colon, bracket, 1 and comma take columns 1 to 7 and the space takes column 8, so the
    // broken literal tru starts at column 9.
    auto req = read_chat_request("{\"model\":\"m\",\n\"messages\":[],\n\"x\":[1, tru]}");
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().message, "expected value near line 3 column 9");
    auto trailing = read_chat_request("{\"model\":\"m\",\"messages\":[]}\n}");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message, "trailing characters after the JSON value at line 2 column 1");
}

// The calls must stay in this order within one test. Split into separate tests, they would no
// longer show whether state left by one body reaches the next.
TEST(ReadErrors, ReaderIsReusableAfterFailures) {
    // The parser and its buffer are kept per thread: a refused body, a much larger body and a
    // small one in turn must not disturb each other.
    EXPECT_FALSE(read_chat_request(with_key("\"x\":[1,,2]")));
    // 3 << 20 is 3 * 1048576 = 3145728 letters, plus the short JSON around them, far more than the
    // bodies read before it.
    std::string big = with_message(R"({"role":"user","content":")" + std::string(3 << 20, 'a') + "\"}");
    auto large = read_chat_request(big);
    ASSERT_TRUE(large) << large.error().message;
    // std::get throws unless the content was stored as a plain string, so this line checks the
    // chosen alternative along with the full length.
    EXPECT_EQ(std::get<std::string>(large->messages[0].content.value).size(), std::size_t{3} << 20);
    // Much shorter than the body before it, so leftovers of the large text read beyond its end
    // would spoil the result.
    auto small = read_chat_request(R"({"model":"m","messages":[]})");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->model, "m");
}

TEST(ReadErrors, ReadsOnlyTheGivenView) {
    // The view ends just before the closing brace of a longer text: what follows it in memory
    // must not complete the body.
    std::string text = R"({"model":"m","messages":[]})";
    // The whole text is accepted, so the refusal below can come only from the missing last byte.
    EXPECT_TRUE(read_chat_request(text));
    // The text has 27 bytes and the view 26. The closing brace still lies in memory right behind
    // the view, so a reader that ran one byte past the given size would find a complete object and
    // accept it.
    auto cut = read_chat_request(std::string_view(text).substr(0, text.size() - 1));
    ASSERT_FALSE(cut);
    // A body cut short counts as syntax, not shape, even though both required fields are complete
    // by then.
    EXPECT_TRUE(cut.error().syntax);
}

}  // namespace
}  // namespace tollmark
