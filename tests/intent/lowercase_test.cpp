#include "intent/classifier.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

namespace tollmark {
namespace {

struct LowerCase {
    std::string name;
    std::string input;
    std::string expected;
};

void PrintTo(const LowerCase& c, std::ostream* os) { *os << c.name; }

class UnicodeLowercase : public ::testing::TestWithParam<LowerCase> {};

TEST_P(UnicodeLowercase, FullMapping) { EXPECT_EQ(unicode_lowercase(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeLowercase,
    ::testing::Values(
        LowerCase{"ascii", "Hello, WORLD 123 [@`{]", "hello, world 123 [@`{]"}, LowerCase{"empty", "", ""},
        LowerCase{"umlauts", "\u00C4\u00D6\u00DC\u00E4", "\u00E4\u00F6\u00FC\u00E4"},
        LowerCase{"kelvin_sign", "\u212A", "k"}, LowerCase{"dotted_capital_i_expands", "\u0130", "i\u0307"},
        LowerCase{"capital_sharp_s", "\u1E9E", "\u00DF"},
        // Context-sensitive: a word-final capital sigma becomes the final form.
        LowerCase{"final_sigma", "\u039F\u0394\u039F\u03A3 A", "\u03BF\u03B4\u03BF\u03C2 a"},
        LowerCase{"cyrillic", "\u041F\u0420\u0418\u0412\u0415\u0422", "\u043F\u0440\u0438\u0432\u0435\u0442"},
        LowerCase{"astral_deseret", "\U00010400", "\U00010428"},
        LowerCase{"mixed_ascii_kept", "ABC \u00C9 XYZ", "abc \u00E9 xyz"},
        LowerCase{"ill_formed_replaced",
                  "A\xFF"
                  "B",
                  "a\uFFFD"
                  "b"},
        LowerCase{"truncated_sequence", "X\xC3", "x\uFFFD"},
        LowerCase{"nul_kept", std::string("A\0\u00C4", 4), std::string("a\0\u00E4", 4)}),
    [](const auto& row) { return row.param.name; });

// Long texts are lowered in slices; a character straddling a slice boundary must come out
// whole, at every position and for every sequence length.
TEST(UnicodeLowercaseSlices, CharactersAcrossSliceBoundariesStayWhole) {
    const std::string input =
        "A\u00C9B\u0130C\u212A\U00010400DE\u00C4\u00C4\u00C4\U00010401\u0130WHO ARE YOU";
    const std::string expected = unicode_lowercase(input);
    ASSERT_EQ(expected,
              "a\u00E9bi\u0307c"
              "k\U00010428de\u00E4\u00E4\u00E4\U00010429i\u0307who are you");
    for (std::size_t slice = 4; slice <= input.size() + 1; ++slice) {
        std::string out = "prefix:";
        detail::append_lowercase(input, out, slice);
        EXPECT_EQ(out, "prefix:" + expected) << "slice " << slice;
    }
}

// The split points of the ASCII fast path rest on these two ICU properties.
TEST(UnicodeLowercaseSegments, ContextBreaksAreNeitherCasedNorCaseIgnorable) {
    for (UChar32 c = 0; c < 0x80; ++c) {
        const bool breaks =
            !u_hasBinaryProperty(c, UCHAR_CASED) && !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
        EXPECT_EQ(detail::is_case_context_break(static_cast<unsigned char>(c)), breaks) << c;
    }
    for (unsigned c = 0x80; c < 0x100; ++c) {
        EXPECT_FALSE(detail::is_case_context_break(static_cast<unsigned char>(c))) << c;
    }
}

// Whole-text ICU lowering, the behaviour that the segmented path must reproduce.
std::string icu_reference(std::string_view s) {
    UErrorCode err = U_ZERO_ERROR;
    std::u16string wide(s.size() + 1, u'\0');
    int32_t wide_len = 0;
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
    std::u16string lower(wide_len * 3 + 1, u'\0');
    const int32_t lower_len =
        u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_len, "", &err);
    std::string out(lower_len * 3 + 1, '\0');
    int32_t out_len = 0;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len,
                       0xFFFD, nullptr, &err);
    EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
    out.resize(out_len);
    return out;
}

// Greek final sigma depends on its neighbours, across case-ignorable ASCII ("." ":" "'") and
// combining marks; long ASCII runs between non-ASCII letters make the fast path split the
// text. The result must be what one ICU call over the whole text gives.
TEST(UnicodeLowercaseSegments, SplittingMatchesWholeTextLowering) {
    const std::vector<std::string> pieces = {"\u03A3",
                                             "\u03A3",
                                             "\u0391",
                                             "A",
                                             "a",
                                             "Z",
                                             " ",
                                             ".",
                                             ":",
                                             "'",
                                             "^",
                                             "`",
                                             "1",
                                             "\n",
                                             "-",
                                             "\u0301",
                                             "\u0130",
                                             "\u00DF",
                                             "\u1E9E",
                                             "\u01C5",
                                             "\u212A",
                                             "\u00C9",
                                             "\U00010400",
                                             "\xFF",
                                             "\xE2\x82",
                                             std::string(70, 'X'),
                                             std::string(70, ' '),
                                             std::string(63, 'q'),
                                             std::string(65, '.'),
                                             "\u4E2D\u6587",
                                             "\u03C3"};
    std::uint32_t seed = 99;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const std::size_t count = 1 + next() % 16;
        for (std::size_t i = 0; i < count; ++i) text += pieces[next() % pieces.size()];
        ASSERT_EQ(unicode_lowercase(text), icu_reference(text)) << testing::PrintToString(text);
    }
}

TEST(UnicodeLowercaseSegments, FinalSigmaAcrossFastPathBoundaries) {
    const std::string_view cases[] = {
        "\u0391\u03A3 x",  // final before a space
        "\u0391\u03A3.X",  // "." is case-ignorable: X follows, not final
        "X.\u03A3 ",       // preceded by a cased ASCII letter
        "1\u03A3 ",        // a digit is not cased: not final
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\u03A3 b",
    };
    for (auto c : cases) EXPECT_EQ(unicode_lowercase(c), icu_reference(c)) << c;
    EXPECT_EQ(unicode_lowercase("X.\u03A3 "), "x.\u03C2 ");
    EXPECT_EQ(unicode_lowercase("\u0391\u03A3.X"), "\u03B1\u03C3.x");
}

}  // namespace
}  // namespace tollmark
