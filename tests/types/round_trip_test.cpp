// Reading a request and writing it back: byte for byte for canonical bodies, to the canonical
// form for everything else, and always to a body that reads back to the same record.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "types/chat.hpp"

namespace tollmark {
namespace {

struct Case {
    const char* name;
    std::string body;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string rewrite(std::string_view body) {
    auto req = read_chat_request(body);
    if (!req) {
        ADD_FAILURE() << "refused: " << req.error().message << "\n  body: " << body;
        return {};
    }
    std::string out = write_chat_request(*req);
    // Whatever is written must read back to the same record.
    auto again = read_chat_request(out);
    if (!again) {
        ADD_FAILURE() << "written body refused: " << again.error().message << "\n  written: " << out;
    } else {
        EXPECT_EQ(*again, *req) << "written: " << out;
    }
    return out;
}

// Bodies already in the written form: reading and writing must not change a byte.
class ExactRoundTrip : public testing::TestWithParam<Case> {};

TEST_P(ExactRoundTrip, WritesTheSameBytes) { EXPECT_EQ(rewrite(GetParam().body), GetParam().body); }

const std::string kMsg = R"({"role":"user","content":"hi"})";

INSTANTIATE_TEST_SUITE_P(
    Bodies, ExactRoundTrip,
    testing::Values(
        Case{"minimal", R"({"model":"m","messages":[]})"},
        Case{"one_message", R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})"},
        Case{"every_role",
             R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},)"
             R"({"role":"assistant","content":"a"},{"role":"tool","content":"t","tool_call_id":"c1"}]})"},
        Case{
            "all_top_level_keys",
            R"({"model":"m","messages":[],"temperature":0.7,"top_p":1.0,"max_tokens":4294967295,"stream":true,)"
            R"("stream_options":{"include_usage":false},"tools":[],"tool_choice":"auto","stop":["a","\n\n"]})"},
        Case{"max_tokens_zero_stream_false", R"({"model":"m","messages":[],"max_tokens":0,"stream":false})"},
        // What agents send: tool-call turns, newer roles and content types, options of tools.
        Case{
            "tool_call_round_trip",
            R"({"model":"m","messages":[{"role":"developer","content":"be brief"},{"role":"user","content":"ls"},)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":)"
            R"({"name":"ls","arguments":"{}"},"index":0}],"refusal":null},{"role":"tool","content":"a.txt",)"
            R"("tool_call_id":"c1"},{"role":"function","content":"x","name":"ls"}],"stream":true,)"
            R"("tools":[{"type":"function","function":{"name":"ls","strict":true}}],"tool_choice":"auto"})"},
        Case{"absent_content", R"({"model":"m","messages":[{"role":"assistant","tool_calls":[]}]})"},
        Case{"refusal_without_content",
             R"({"model":"m","messages":[{"role":"assistant","content":null,"refusal":"no"}]})"},
        Case{"stop_as_one_string", R"({"model":"m","messages":[],"stop":"\n\n"})"},
        Case{
            "other_content_parts",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hear","cache_control":)"
            R"({"type":"ephemeral"}},{"type":"input_audio","input_audio":{"data":"AAA=","format":"wav"}},)"
            R"({"type":"file","file":{"file_id":"f1","filename":"a.pdf"}},{"type":"image_url","image_url":)"
            R"({"url":"u","detail":"low","format":"image/png"}}]}]})"},
        Case{
            "stream_options_kept",
            R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":true,"include_obfuscation":false}})"},
        Case{
            "tool_without_description_or_parameters",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"},"cache_control":{"type":"ephemeral"}}]})"},
        Case{"extras_at_both_levels",
             R"({"model":"m","messages":[{"role":"user","content":"x","cache":{"a":[1,2.50,"s"]},"n":null}],)"
             R"("user":"u1","seed":42,"meta":{"k":true,"e":{}},"l":[]})"},
        Case{"extra_values_keep_their_text",
             R"({"model":"m","messages":[],"s":"\u00e9\/\ud83d\ude80","big":123456789012345678901234567890,)"
             R"("f":1.50,"e":1E5,"z":-0,"neg":-1e-300})"},
        Case{"extra_null_kept", R"({"model":"m","messages":[],"logit_bias":null})"},
        Case{"tools",
             R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"get_weather",)"
             R"("description":"Weather of a city","parameters":{"type":"object","properties":{"city":)"
             R"({"type":"string"}},"required":["city"]}}},{"type":"function","function":{"name":"g",)"
             R"("description":"","parameters":null}}]})"},
        // Shapes the newer SDKs send, kept whole: custom tools (with a grammar format), tools of
        // other types or none, tool choices beyond one function, and a custom tool's call in the
        // history with its result.
        Case{"custom_tools",
             R"({"model":"m","messages":[],"tools":[{"type":"custom","custom":{"name":"code_exec",)"
             R"("description":"Runs code","format":{"type":"grammar","grammar":{"syntax":"lark",)"
             R"("definition":"start: /.+/"}}}},{"type":"web_search","filters":null},{"name":"untyped"},)"
             R"({"type":"function","function":{"name":"f"}}]})"},
        Case{
            "tool_choice_allowed_tools",
            R"({"model":"m","messages":[],"tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto",)"
            R"("tools":[{"type":"function","function":{"name":"get_weather"}},{"type":"custom",)"
            R"("custom":{"name":"code_exec"}}]}}})"},
        Case{"tool_choice_custom",
             R"({"model":"m","messages":[],"tool_choice":{"type":"custom","custom":{"name":"code_exec"}}})"},
        Case{"tool_choice_untyped_object", R"({"model":"m","messages":[],"tool_choice":{"mode":"x"}})"},
        Case{
            "custom_tool_call",
            R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"call_9",)"
            R"("type":"custom","custom":{"name":"code_exec","input":"x = \"hi\""}},{"id":"call_8","type":"function",)"
            R"("function":{"name":"f","arguments":"{}"}}]},)"
            R"({"role":"tool","content":"hi","tool_call_id":"call_9"}]})"},
        Case{"tool_choice_string", R"({"model":"m","messages":[],"tool_choice":"required"})"},
        Case{"tool_choice_object",
             R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
        Case{
            "tool_calls",
            R"({"model":"m","messages":[{"role":"assistant","content":"","name":"bot","tool_calls":[{"id":"call_1",)"
            R"("type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
            R"({"role":"tool","content":"42","tool_call_id":"call_1"}]})"},
        Case{
            "content_parts",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
            R"({"type":"image_url","image_url":{"url":"https://x/y.png","detail":"high"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},{"type":"text","text":"b"}]}]})"},
        Case{"empty_parts", R"({"model":"m","messages":[{"role":"user","content":[]}]})"},
        Case{"f32_values", R"({"model":"m","messages":[],"temperature":0.1,"top_p":1e-07})"},
        Case{"f32_extremes", R"({"model":"m","messages":[],"temperature":3.4028235e+38,"top_p":1e-45})"},
        Case{"f32_negative_zero", R"({"model":"m","messages":[],"temperature":-0.0,"top_p":2.0})"},
        Case{"unicode_text",
             R"({"model":"m","messages":[{"role":"user","content":"größe naïve 日本語 🚀"}]})"},
        Case{"control_escapes",
             R"({"model":"m","messages":[{"role":"user","content":"\u0000\u0001\b\f\n\r\t\u001f\"\\"}]})"},
        Case{"escapes_in_every_string",
             R"({"model":"m\"","messages":[{"role":"user","content":"\"","name":"\\","tool_call_id":"\n"}],)"
             R"("stop":["\t"],"k\"ey":"v"})"}));

struct Rewrite {
    const char* name;
    std::string body;
    std::string written;
};

void PrintTo(const Rewrite& c, std::ostream* os) { *os << c.name; }

// Bodies that are accepted but written in the canonical form.
class CanonicalRewrite : public testing::TestWithParam<Rewrite> {};

TEST_P(CanonicalRewrite, WritesTheCanonicalForm) { EXPECT_EQ(rewrite(GetParam().body), GetParam().written); }

INSTANTIATE_TEST_SUITE_P(
    Bodies, CanonicalRewrite,
    testing::Values(
        Rewrite{
            "whitespace",
            "{ \"model\" : \"m\" ,\n\t\"messages\" : [ {\"role\":\"user\" , \"content\" : \"a b\" } ] ,"
            " \"x\" : [ 1 , { \"a\" : \"b c\" } , true , null ] }\r\n",
            R"({"model":"m","messages":[{"role":"user","content":"a b"}],"x":[1,{"a":"b c"},true,null]})"},
        Rewrite{"key_order", R"({"u":1,"stop":["s"],"messages":[],"temperature":0.5,"model":"m"})",
                R"({"model":"m","messages":[],"temperature":0.5,"stop":["s"],"u":1})"},
        Rewrite{"message_key_order",
                R"({"model":"m","messages":[{"x":1,"content":"c","role":"tool","name":"n"}]})",
                R"({"model":"m","messages":[{"role":"tool","content":"c","name":"n","x":1}]})"},
        Rewrite{"nulls_are_absent",
                R"({"model":"m","messages":[{"role":"user","content":"c","name":null,"tool_call_id":null,)"
                R"("tool_calls":null}],"temperature":null,"top_p":null,"max_tokens":null,"stream":null,)"
                R"("stream_options":null,"tools":null,"tool_choice":null,"stop":null})",
                R"({"model":"m","messages":[{"role":"user","content":"c"}]})"},
        Rewrite{
            "null_detail",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u","detail":null}}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]}]})"},
        Rewrite{"f32_rounding",
                R"({"model":"m","messages":[],"temperature":0.1000000001,"top_p":0.30000001192092896})",
                R"({"model":"m","messages":[],"temperature":0.1,"top_p":0.3})"},
        Rewrite{"f32_from_integers", R"({"model":"m","messages":[],"temperature":1,"top_p":16777217})",
                R"({"model":"m","messages":[],"temperature":1.0,"top_p":16777216.0})"},
        Rewrite{"f32_exponents", R"({"model":"m","messages":[],"temperature":1e2,"top_p":2E-1})",
                R"({"model":"m","messages":[],"temperature":100.0,"top_p":0.2})"},
        Rewrite{"f32_underflow", R"({"model":"m","messages":[],"temperature":1e-50,"top_p":-1e-50})",
                R"({"model":"m","messages":[],"temperature":0.0,"top_p":-0.0})"},
        Rewrite{"f32_big_integer",
                R"({"model":"m","messages":[],"temperature":100000000000000000000000000000})",
                R"({"model":"m","messages":[],"temperature":1e+29})"},
        Rewrite{"f32_short_exponent", R"({"model":"m","messages":[],"temperature":1e-7,"top_p":2e20})",
                R"({"model":"m","messages":[],"temperature":1e-07,"top_p":2e+20})"},
        Rewrite{"max_tokens_negative_zero", R"({"model":"m","messages":[],"max_tokens":-0})",
                R"({"model":"m","messages":[],"max_tokens":0})"},
        Rewrite{"escapes_decoded_in_known_strings",
                R"({"model":"\u006d","messages":[{"role":"user","content":"\u00e9\/\ud83d\ude80\u0041"}]})",
                R"({"model":"m","messages":[{"role":"user","content":"é/🚀A"}]})"},
        Rewrite{"escaped_keys_are_known_keys",
                R"({"mod\u0065l":"m","messages":[{"r\u006fle":"user","content":"c"}],"\u0078":1})",
                R"({"model":"m","messages":[{"role":"user","content":"c"}],"x":1})"},
        Rewrite{"escaped_role", R"({"model":"m","messages":[{"role":"\u0075ser","content":"c"}]})",
                R"({"model":"m","messages":[{"role":"user","content":"c"}]})"},
        Rewrite{"repeated_extra_keeps_last", R"({"model":"m","messages":[],"x":1,"y":2,"x":3})",
                R"({"model":"m","messages":[],"x":3,"y":2})"},
        Rewrite{
            "unknown_keys_kept_after_known_ones",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":)"
            R"({"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"u","w":1},"x":[]}],)"
            R"("tool_calls":[{"id":"i","type":"function","index":0,"function":{"name":"f","arguments":"","x":1}}]}],)"
            R"("stream_options":{"include_usage":true,"x":1},"tools":[{"type":"function","x":1,"function":)"
            R"({"name":"f","description":"d","parameters":{},"strict":true}}],"tool_choice":{"type":"function",)"
            R"("x":1,"function":{"name":"f","x":1}}})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":)"
            R"({"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"u","w":1},"x":[]}],)"
            R"("tool_calls":[{"id":"i","type":"function","function":{"name":"f","arguments":"","x":1},"index":0}]}],)"
            R"("stream_options":{"include_usage":true,"x":1},"tools":[{"type":"function","function":)"
            R"({"name":"f","description":"d","parameters":{},"strict":true},"x":1}],"tool_choice":{"type":"function",)"
            R"("function":{"name":"f","x":1},"x":1}})"},
        Rewrite{"part_type_after_its_key",
                R"({"model":"m","messages":[{"role":"user","content":[{"text":"a","type":"text"},)"
                R"({"image_url":{"detail":"low","url":"u"},"type":"image_url"}]}]})",
                R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
                R"({"type":"image_url","image_url":{"url":"u","detail":"low"}}]}]})"},
        Rewrite{
            "unselected_part_key_kept",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","image_url":5},)"
            R"({"image_url":{"url":"u"},"text":{"not":"text"},"type":"image_url"}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","image_url":5},)"
            R"({"type":"image_url","image_url":{"url":"u"},"text":{"not":"text"}}]}]})"},
        Rewrite{
            "other_part_kept_in_its_own_order",
            R"({"model":"m","messages":[{"role":"user","content":[{ "file" : {"file_id":"f1"}, "type" : "file" }]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"file":{"file_id":"f1"},"type":"file"}]}]})"},
        Rewrite{
            "tool_description_null_is_absent",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":null,"parameters":null}}]})",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":null}}]})"},
        Rewrite{
            "include_usage_null_is_absent",
            R"({"model":"m","messages":[],"stream_options":{"include_usage":null,"include_obfuscation":true}})",
            R"({"model":"m","messages":[],"stream_options":{"include_obfuscation":true}})"},
        Rewrite{
            "tool_parameters_compacted",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
            R"("parameters": { "type" : "object", "k\u0065y" : [ 1.0 , "a b" ] } }}]})",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
            R"("parameters":{"type":"object","key":[1.0,"a b"]}}}]})"}));

TEST(RoundTrip, ReadsTheValuesItWrites) {
    auto req = read_chat_request(
        R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":"a"},)"
        R"({"type":"image_url","image_url":{"url":"u","detail":"d"}}],"tool_calls":[{"id":"i","type":"function",)"
        R"("function":{"name":"f","arguments":"{}"}}],"x":{"y":1}}],"temperature":0.1,"max_tokens":7,)"
        R"("stream":true,"stream_options":{"include_usage":true},"tool_choice":{"type":"function","function":)"
        R"({"name":"g"}},"stop":["s"],"seed":3})");
    ASSERT_TRUE(req) << req.error().message;
    EXPECT_EQ(req->temperature, 0.1f);
    EXPECT_EQ(req->max_tokens, 7u);
    EXPECT_EQ(req->stream, true);
    ASSERT_TRUE(req->stream_options);
    EXPECT_TRUE(req->stream_options->include_usage);
    ASSERT_TRUE(req->tool_choice);
    EXPECT_EQ(std::get<ToolChoiceObject>(req->tool_choice->value).function.name, "g");
    EXPECT_EQ(req->extra, (ExtraFields{{"seed", RawJson{"3"}}}));
    ASSERT_EQ(req->messages.size(), 1u);
    const ChatMessage& m = req->messages[0];
    EXPECT_EQ(m.role, MessageRole::Assistant);
    const auto& parts = std::get<std::vector<ContentPart>>(m.content.value);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].type, ContentPart::Type::Text);
    EXPECT_EQ(parts[1].type, ContentPart::Type::ImageUrl);
    EXPECT_EQ(parts[1].image_url, (ImageUrl{"u", "d"}));
    ASSERT_TRUE(m.tool_calls);
    EXPECT_EQ((*m.tool_calls)[0].function.arguments, "{}");
    EXPECT_EQ(m.extra, (ExtraFields{{"x", RawJson{R"({"y":1})"}}}));
}

// What is kept whole is still known for what it is: a custom call keeps its id, so that its
// result can be matched to it, and a tool choice beyond one function is an object of its own.
TEST(RoundTrip, ShapesKeptWholeStillShowWhatTheyAre) {
    auto req = read_chat_request(
        R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"type":"custom",)"
        R"("custom":{"name":"x","input":"y"},"id":"call_\u0031"}]}],"tools":[{"custom":{},"type":"custom"}],)"
        R"("tool_choice":{"allowed_tools":{"mode":"required","tools":[]},"type":"allowed_tools"}})");
    ASSERT_TRUE(req) << req.error().message;
    const ToolCall& call = (*req->messages[0].tool_calls)[0];
    EXPECT_FALSE(call.is_function());
    EXPECT_EQ(call.id, "call_1");
    EXPECT_EQ(call.raw.text, R"({"type":"custom","custom":{"name":"x","input":"y"},"id":"call_\u0031"})");
    EXPECT_FALSE((*req->tools)[0].is_function());
    EXPECT_EQ(std::get<RawJson>(req->tool_choice->value).text,
              R"({"allowed_tools":{"mode":"required","tools":[]},"type":"allowed_tools"})");
}

TEST(RoundTrip, TextWithEveryByteValue) {
    // Every escape path of the writer and the reader, at every offset of the 16- and 8-byte
    // scans: a text of all byte values that are valid on their own, then shifted by one.
    std::string text;
    for (int c = 0; c < 0x80; ++c) text.push_back(static_cast<char>(c));
    text += "é日🚀";
    for (std::size_t shift = 0; shift < 20; ++shift) {
        ChatCompletionRequest req;
        req.model = "m";
        req.messages.push_back({MessageRole::User, {std::string(shift, 'x') + text}});
        std::string body = write_chat_request(req);
        auto back = read_chat_request(body);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, req) << "shift " << shift;
    }
}

TEST(RoundTrip, EscapesDecodedAtEveryOffset) {
    // Each escape form, starting at each offset of the 16-byte scan, some running across it.
    const std::string escaped = R"(\u00e9\u00E9\ud83d\ude80\/\"\\\b\f\n\r\t\u0000\u0041\uFFFF)";
    const std::string decoded = std::string("\u00e9\u00e9\U0001F680/\"\\\b\f\n\r\t") + '\0' + "A\uFFFF";
    for (std::size_t shift = 0; shift < 40; ++shift) {
        const std::string pad(shift, 'x');
        auto req = read_chat_request(R"({"model":"m","messages":[{"role":"user","content":")" + pad +
                                     escaped + pad + R"("}]})");
        ASSERT_TRUE(req) << req.error().message;
        EXPECT_EQ(std::get<std::string>(req->messages[0].content.value), pad + decoded + pad)
            << "shift " << shift;
    }
}

TEST(RoundTrip, EscapesInRandomTexts) {
    // Texts of every length and escape density, escapes of every kind in any order (a backslash
    // escaped right before another escape, surrogate pairs running across 64-byte chunks), each
    // built next to the text it must decode to.
    struct Piece {
        const char* json;
        const char* text;
    };
    const Piece pieces[] = {
        {"a", "a"},
        {"é", "é"},  // plain text first, escapes after
        {R"(\\)", "\\"},
        {R"(\")", "\""},
        {R"(\/)", "/"},
        {R"(\n)", "\n"},
        {R"(\t)", "\t"},
        {R"(\u0041)", "A"},
        {R"(\u00e9)", "é"},
        {R"(\u65E5)", "日"},
        {R"(\ud83d\ude80)", "🚀"},
        {R"(\\u0041)", "\\u0041"},
    };
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; ++round) {
        const std::size_t count = rng() % 300;
        const auto density = static_cast<unsigned>(rng() % 101);
        std::string json, text;
        for (std::size_t i = 0; i < count; ++i) {
            const Piece& piece =
                (rng() % 100 < density) ? pieces[2 + rng() % (std::size(pieces) - 2)] : pieces[rng() % 2];
            json += piece.json;
            text += piece.text;
        }
        auto req =
            read_chat_request(R"({"model":"m","messages":[{"role":"user","content":")" + json + R"("}]})");
        ASSERT_TRUE(req) << req.error().message << "\n  " << json;
        ASSERT_EQ(std::get<std::string>(req->messages[0].content.value), text) << json;
    }
}

TEST(RoundTrip, RepeatedExtraKeysAmongMany) {
    // Past a handful of extra keys the repeats are found through a hash map; same outcome.
    std::string body = R"({"model":"m","messages":[])";
    std::string written = body;
    for (int i = 0; i < 40; ++i) body += ",\"k" + std::to_string(i % 25) + "\":" + std::to_string(i);
    for (int i = 0; i < 25; ++i)
        written += ",\"k" + std::to_string(i) + "\":" + std::to_string(i < 15 ? i + 25 : i);
    EXPECT_EQ(rewrite(body + "}"), written + "}");
}

TEST(RoundTrip, RecordsBuiltInCodeAreWrittenAsJson) {
    ChatCompletionRequest req;
    req.model = "m";
    req.tools = std::vector<Tool>{Tool{"function", ToolFunction{"f", "d", RawJson{}}}};
    req.extra.push_back({"e", RawJson{}});
    EXPECT_EQ(
        write_chat_request(req),
        R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
        R"("parameters":null}}],"e":null})");
}

TEST(RoundTrip, AppendsToTheGivenBuffer) {
    ChatCompletionRequest req;
    req.model = "m";
    std::string out = "prefix:";
    write_chat_request(req, out);
    EXPECT_EQ(out, R"(prefix:{"model":"m","messages":[]})");
}

// A large request of the kind the proxy forwards all day: many messages, escapes, non-ASCII.
std::string large_request(unsigned seed) {
    std::mt19937 rng(seed);
    const char* words[] = {"the",
                           "value",
                           "größe",
                           "日本語",
                           "🚀",
                           "\\\"q\\\"",
                           "a\\tb",
                           "x\\ny",
                           "\\u00e9",
                           "\\\\",
                           "if (x < 0) { return; }",
                           "\\u0001"};
    std::string s = R"({"model":"m","messages":[)";
    for (int i = 0; i < 200; ++i) {
        if (i) s += ',';
        s += i % 2 ? R"({"role":"user","content":")" : R"({"role":"assistant","content":")";
        for (unsigned k = 0, n = static_cast<unsigned>(rng() % 60); k < n; ++k) {
            s += words[rng() % std::size(words)];
            s += ' ';
        }
        s += i % 7 ? R"("})" : R"(","meta":{"i":1}})";
    }
    s += R"(],"temperature":0.2,"user":"u"})";
    return s;
}

TEST(RoundTrip, LargeRequestsReadBackEqual) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::string body = large_request(seed);
        auto req = read_chat_request(body);
        ASSERT_TRUE(req) << req.error().message;
        ASSERT_EQ(req->messages.size(), 200u);
        std::string out = write_chat_request(*req);
        auto again = read_chat_request(out);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, *req);
        EXPECT_EQ(write_chat_request(*again), out);
    }
}

}  // namespace
}  // namespace tollmark
