// The checks made of a caller's headers before a request is sent, and the Basic credentials
// encoding.
#include "http/client/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tollmark::http::Header;
using namespace tollmark::http::detail;

TEST(RequestHeaders, ControlBytesAndNonTokenNamesAreRefused) {
    const std::vector<Header> good{{"authorization", "Bearer abc"},
                                   {"x-tab", "a\tb"},
                                   {"x-utf8", "caf\xc3\xa9"},
                                   {"x-empty", ""},
                                   {"X-Mixed_Case.1", "v"}};
    for (const auto& h : good) EXPECT_FALSE(check_header(h).has_value()) << h.name;

    const std::vector<Header> bad{{"x", "a\r\nb: c"},  {"x", "a\n"},  {"x", std::string("a\0", 2)},
                                  {"x", "\x1b[0m"},    {"x", "\x7f"}, {"", "v"},
                                  {"a b", "v"},        {"a:b", "v"},  {"a\r\nb", "v"},
                                  {"caf\xc3\xa9", "v"}};
    for (const auto& h : bad) {
        auto e = check_header(h);
        ASSERT_TRUE(e.has_value()) << h.name;
        EXPECT_TRUE(e->request);
        // The value may be a key: it is never quoted back.
        if (!h.value.empty() && h.value != "v") {
            EXPECT_EQ(e->debug().find(h.value), std::string::npos);
        }
    }
}

TEST(Base64, MatchesTheStandardAlphabetAndPadding) {
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64("user:p\xff\xfe"), "dXNlcjpw//4=");
}

}  // namespace
