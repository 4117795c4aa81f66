// The JSON extractor's answers: which content types count as JSON, and which status and text
// each kind of bad body gets.
#include <gtest/gtest.h>

#include "types/extractor.hpp"

namespace tollmark {
namespace {

// The extractor accepts this body once the content type passes, so a refusal in the tests that use
// it comes from the type. The tests read back its model and content, so a change here must be made
// there too.
const std::string kBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
// Compared byte for byte, backticks included. Wrong and missing content types share this text.
const std::string k415 = "Expected request with `Content-Type: application/json`";

struct TypeCase {
    std::string value;
    bool json;
};

// The quotes make empty values and outer spaces visible in the failure output.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class ContentType : public testing::TestWithParam<TypeCase> {};

TEST_P(ContentType, IsJsonOrRejectedWith415) {
    // The predicate and the extractor are held to the same answer for each value, so they cannot
    // drift apart unnoticed.
    EXPECT_EQ(is_json_content_type(GetParam().value), GetParam().json);
    auto r = extract_chat_request(GetParam().value, kBody);
    if (GetParam().json) {
        // Stops before r is dereferenced on a refusal, and prints the refusal's text to show the
        // reason.
        ASSERT_TRUE(r) << r.error().body;
        EXPECT_EQ(r->model, "m");
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 415u);
        EXPECT_EQ(r.error().body, k415);
    }
}

// The type must be application and the subtype either json or a non-empty name ending in +json,
// which is why application/+json fails. Case, outer spaces and ordinary parameters do not matter,
// but spaces around the slash do. A control character or a non-ASCII byte rejects the value even
// when it sits in a parameter, as the last charset case shows.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentType,
    testing::Values(
        TypeCase{"application/json", true}, TypeCase{"Application/JSON", true},
        TypeCase{"application/json; charset=utf-8", true}, TypeCase{"application/json;charset=UTF-8", true},
        TypeCase{"application/json ; charset=utf-8", true}, TypeCase{" application/json ", true},
        TypeCase{"application/vnd.api+json", true}, TypeCase{"application/merge-patch+JSON", true},
        TypeCase{"application/problem+json; q=1", true}, TypeCase{"", false}, TypeCase{"text/plain", false},
        TypeCase{"text/json", false}, TypeCase{"application/jsonx", false},
        TypeCase{"application/x-json", false}, TypeCase{"application/json-patch", false},
        TypeCase{"application/+json", false}, TypeCase{"application/xml", false},
        TypeCase{"application", false}, TypeCase{"application/", false}, TypeCase{"/json", false},
        TypeCase{"application /json", false}, TypeCase{"application/ json", false},
        TypeCase{"application/json/x", false}, TypeCase{"multipart/form-data; boundary=x", false},
        TypeCase{"application/json\x01", false}, TypeCase{"application/json; charset=\xc3\xa9", false},
        TypeCase{"json", false}));

// No value at all is std::nullopt, distinct from the empty string in the table above, yet both end
// in 415.
TEST(Extractor, MissingContentTypeIs415) {
    auto r = extract_chat_request(std::nullopt, kBody);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 415u);
    EXPECT_EQ(r.error().body, k415);
}

TEST(Extractor, ContentTypeIsCheckedBeforeTheBody) {
    // This body is not JSON and would earn a 400 under an accepted type, so the 415 shows which
    // check comes first.
    auto r = extract_chat_request("text/plain", "not json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 415u);
}

struct BodyCase {
    const char* name;
    std::string body;
    unsigned status;
    std::string text;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BadBody : public testing::TestWithParam<BodyCase> {};

TEST_P(BadBody, GetsItsStatusAndText) {
    auto r = extract_chat_request("application/json", GetParam().body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, GetParam().status);
    EXPECT_EQ(r.error().body, GetParam().text);
}

// Prefix for text that is not JSON, is not valid UTF-8 or nests too deeply.
const std::string k400 = "Failed to parse the request body as JSON: ";
// Prefix for sound JSON that does not fit the request record. Where the fault lies below the root,
// its path comes between this prefix and the reason.
const std::string k422 = "Failed to deserialize the JSON body into the target type: ";

// The columns count from 1: in trailing_garbage the complete object takes 27 characters, so the
// extra brace is reported at column 28.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BadBody,
    testing::Values(
        BodyCase{"missing_model", R"({"messages":[]})", 422, k422 + "missing field `model`"},
        BodyCase{
            "number_content", R"({"model":"m","messages":[{"role":"user","content":1}]})", 422,
            k422 + "messages[0].content: data did not match any variant of untagged enum MessageContent"},
        BodyCase{"unknown_role", R"({"model":"m","messages":[{"role":"critic","content":"c"}]})", 422,
                 k422 + "messages[0].role: unknown variant `critic`, expected one of `system`, `user`, "
                        "`assistant`, `tool`, `developer`, `function`"},
        BodyCase{"stop_number", R"({"model":"m","messages":[],"stop":1})", 422,
                 k422 + "stop: invalid type: integer `1`, expected a sequence"},
        BodyCase{"tool_without_name",
                 R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"parameters":{}}}]})",
                 422, k422 + "tools[0].function: missing field `name`"},
        BodyCase{"duplicate_model", R"({"model":"m","model":"n","messages":[]})", 422,
                 k422 + "duplicate field `model`"},
        BodyCase{"wrong_root", "[1]", 422,
                 k422 + "invalid type: sequence, expected struct ChatCompletionRequest"},
        BodyCase{"empty", "", 400, k400 + "EOF while parsing a value: the body holds no JSON"},
        BodyCase{"invalid_utf8", "{\"model\":\"\xff\",\"messages\":[]}", 400,
                 k400 + "the body is not valid UTF-8"},
        BodyCase{"trailing_garbage", R"({"model":"m","messages":[]}])", 400,
                 k400 + "trailing characters after the JSON value at line 1 column 28"},
        BodyCase{"deep_nesting", R"({"model":"m","messages":[],"x":)" + std::string(100000, '[') + "}", 400,
                 k400 + "nesting deeper than 1024 levels near line 1 column 1053"}));

TEST(Extractor, AcceptedBodyIsTheRecord) {
    auto r = extract_chat_request("application/json", kBody);
    ASSERT_TRUE(r);
    // at(0) throws if the message list came back empty, which fails the test instead of reading
    // out of bounds.
    EXPECT_EQ(r->messages.at(0).content.text_content(), "hi");
}

}  // namespace
}  // namespace tollmark
