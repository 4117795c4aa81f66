// The string escaping and float forms that every written request goes through (beyond the
// writer's own tests: every byte at every offset of the block scan, and float edge cases).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/writer.hpp"

namespace tollmark {
namespace {

// The escaping written out byte by byte, to hold the fast scan against.
std::string escaped_slowly(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out;
}

TEST(AppendEscaped, EveryByteAtEveryOffset) {
    // A byte that needs escaping, or one that must not be touched (0x7F, 0x80, 0xFF, '/'), at
    // each position of texts long enough for the 16- and 8-byte scans and their tails.
    for (int c = 0; c < 256; ++c) {
        for (std::size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u}) {
            for (std::size_t pos = 0; pos < len; ++pos) {
                std::string s(len, 'a');
                s[pos] = static_cast<char>(c);
                std::string out = "<";
                json::append_escaped(out, s);
                ASSERT_EQ(out, "<" + escaped_slowly(s)) << "byte " << c << " at " << pos << " of " << len;
            }
        }
    }
}

TEST(AppendEscaped, RunsOfSpecialBytes) {
    std::string s;
    for (int i = 0; i < 100; ++i) s += (i % 3 == 0) ? '"' : (i % 3 == 1 ? '\n' : '\x1f');
    s += "tail é 日本";
    std::string out;
    json::append_escaped(out, s);
    EXPECT_EQ(out, escaped_slowly(s));
    out.clear();
    json::append_escaped(out, "");
    EXPECT_EQ(out, "");
}

TEST(AppendString, Quotes) {
    std::string out;
    json::append_string(out, "a\"b");
    EXPECT_EQ(out, R"("a\"b")");
}

std::string f32(float v) {
    std::string out;
    json::append_f32(out, v);
    return out;
}

TEST(AppendF32, EdgesOfTheShortestForm) {
    EXPECT_EQ(f32(-0.0f), "-0.0");
    EXPECT_EQ(f32(16777216.0f), "16777216.0");
    EXPECT_EQ(f32(1e20f), "1e+20");
    EXPECT_EQ(f32(std::numeric_limits<float>::denorm_min()), "1e-45");
    // More digits than a float holds are written rounded to it.
    EXPECT_EQ(f32(static_cast<float>(0.123456789123)), "0.12345679");
}

TEST(AppendF32, NonFiniteIsNull) {
    EXPECT_EQ(f32(std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(f32(-std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(f32(std::nanf("")), "null");
}

}  // namespace
}  // namespace tollmark
