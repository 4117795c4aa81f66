// The string escaping and float forms that every written request goes through (beyond the
// writer's own tests: every byte at every offset of the block scan, and float edge cases).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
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
    // each position of texts long enough for the 64-, 16- and 8-byte scans and their tails.
    for (int c = 0; c < 256; ++c) {
        for (std::size_t len :
             {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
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

TEST(AppendEscaped, RandomMixesAndDensities) {
    // From no escapes to nothing but escapes, the densest (\u00XX, six bytes each) included:
    // texts that outgrow the first guess of the output size take a second round.
    const char special[] = {'"', '\\', '\n', '\t', '\x01', '\x1f', '\0'};
    const char plain[] = {'a', ' ', '/', '\x7f', '\xc3', '\xa9'};
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t len = rng() % 700;
        const auto density = static_cast<unsigned>(rng() % 101);  // percent of bytes that need an escape
        std::string s(len, '\0');
        for (auto& c : s)
            c = (rng() % 100 < density) ? special[rng() % sizeof special] : plain[rng() % sizeof plain];
        std::string out = "prefix";
        json::append_escaped(out, s);
        ASSERT_EQ(out, "prefix" + escaped_slowly(s)) << "length " << len << ", density " << density;
    }
    std::string all_control(100000, '\x01');
    std::string out;
    json::append_escaped(out, all_control);
    EXPECT_EQ(out.size(), all_control.size() * 6);
    EXPECT_EQ(out, escaped_slowly(all_control));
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
