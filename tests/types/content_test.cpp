// The text view of message content that classification and truncation work on.
#include <gtest/gtest.h>

#include "types/chat.hpp"

namespace tollmark {
namespace {

// The braces fill type, text and image URL in that order, so they must follow the member order of
// ContentPart.
ContentPart text(std::string t) { return {ContentPart::Type::Text, std::move(t), {}}; }
ContentPart image(std::string url) { return {ContentPart::Type::ImageUrl, {}, ImageUrl{std::move(url), {}}}; }
// The raw JSON holds the word text as a data value, so a view that let raw parts through would
// fail other_parts_add_nothing, which expects only "a".
ContentPart audio() {
    ContentPart p;
    p.type = ContentPart::Type::Other;
    p.raw.text = R"({"type":"input_audio","input_audio":{"data":"text","format":"wav"}})";
    return p;
}
MessageContent parts(std::vector<ContentPart> p) { return {std::move(p)}; }

struct Case {
    const char* name;
    MessageContent content;
    std::string text;
};

// gtest finds PrintTo through the namespace of its argument, so it must stay beside Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TextContent : public testing::TestWithParam<Case> {};

TEST_P(TextContent, JoinsTextPartsWithLineFeeds) {
    const auto& c = GetParam();
    EXPECT_EQ(c.content.text_content(), c.text);
    // The length counts separators too: "a" and "b" around an image give "a\nb", length 3. It is
    // compared with the expected text, not with text_content(), so each method is checked
    // independently.
    EXPECT_EQ(c.content.text_length(), c.text.size());
}

// A line feed goes between text parts only. Two empty text parts therefore give "\n", while two
// images give an empty text, and an image between two texts adds no second line feed.
INSTANTIATE_TEST_SUITE_P(
    Contents, TextContent,
    testing::Values(Case{"plain_text", {std::string("a\nb")}, "a\nb"},
                    Case{"empty_text", {std::string()}, ""}, Case{"no_parts", parts({}), ""},
                    Case{"one_part", parts({text("only")}), "only"},
                    Case{"image_between", parts({text("a"), image("u"), text("b")}), "a\nb"},
                    Case{"images_only", parts({image("u"), image("v")}), ""},
                    Case{"image_first_and_last", parts({image("u"), text("a"), image("v")}), "a"},
                    Case{"empty_parts_still_joined", parts({text(""), text("")}), "\n"},
                    Case{"three_parts", parts({text("x"), text("y"), text("z")}), "x\ny\nz"},
                    Case{"other_parts_add_nothing", parts({audio(), text("a"), audio()}), "a"},
                    Case{"null_content", {MessageContent::Missing::Null}, ""},
                    Case{"absent_content", {MessageContent::Missing::Absent}, ""}));

TEST(Contains, SeesPartsJoinedByLineFeed) {
    MessageContent c = parts({text("a"), image("u"), text("b")});
    // The needle spans two parts, so the search must behave as if it ran over the joined text.
    EXPECT_TRUE(c.contains("a\nb"));
    EXPECT_FALSE(c.contains("ab"));
    EXPECT_FALSE(c.contains("u"));  // image URLs are not text
    EXPECT_TRUE(c.contains("b"));
}

TEST(Contains, IsExactAndCaseSensitive) {
    MessageContent c{std::string("Hello Wörld")};
    EXPECT_TRUE(c.contains("Wörld"));
    EXPECT_FALSE(c.contains("hello"));
    EXPECT_FALSE(c.contains("Hello Wörld!"));
}

TEST(Contains, EmptyNeedleIsAlwaysContained) {
    EXPECT_TRUE(MessageContent{std::string()}.contains(""));
    EXPECT_TRUE(parts({}).contains(""));
    EXPECT_TRUE(parts({image("u")}).contains(""));
}

TEST(Contains, EmptyContentContainsNothingElse) {
    EXPECT_FALSE(parts({}).contains("a"));
    // The URL equals the needle, so a hit could come only from searching the image part.
    EXPECT_FALSE(parts({image("a")}).contains("a"));
    EXPECT_FALSE(MessageContent{std::string()}.contains("\n"));
}

TEST(RoleName, IsTheWireName) {
    EXPECT_EQ(role_name(MessageRole::System), "system");
    EXPECT_EQ(role_name(MessageRole::User), "user");
    EXPECT_EQ(role_name(MessageRole::Assistant), "assistant");
    EXPECT_EQ(role_name(MessageRole::Tool), "tool");
    EXPECT_EQ(role_name(MessageRole::Developer), "developer");
    EXPECT_EQ(role_name(MessageRole::Function), "function");
}

}  // namespace
}  // namespace tollmark
