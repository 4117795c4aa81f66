#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace tollmark::json {
namespace {

TEST(JsonWriter, FloatsInShortestForm) {
    struct Case {
        float v;
        const char* text;
    };
    const Case cases[] = {{0.1f, "0.1"},
                          {0.7f, "0.7"},
                          {1.0f, "1.0"},
                          {0.0f, "0.0"},
                          {-2.5f, "-2.5"},
                          {1e-7f, "1e-07"},
                          {3.4028235e38f, "3.4028235e+38"}};
    for (const auto& c : cases) {
        std::string out;
        append_f32(out, c.v);
        EXPECT_EQ(out, c.text);
    }
}

TEST(JsonWriter, EscapesOnlyWhatJsonNeeds) {
    std::string out;
    append_string(out, "a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f \xe2\x86\x92");
    EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xe2\x86\x92\"");
}

}  // namespace
}  // namespace tollmark::json
