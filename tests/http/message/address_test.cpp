// Numeric socket addresses, as server.bind gives the address to listen on.
#include "http/message/address.hpp"

#include <gtest/gtest.h>

namespace tollmark {
namespace {

TEST(SocketAddress, NumericAddressesOnly) {
    struct Case {
        const char* text;
        const char* shown;
        bool loopback;
    };
    const Case ok[] = {{"127.0.0.1:8080", "127.0.0.1:8080", true}, {"0.0.0.0:80", "0.0.0.0:80", false},
                       {"[::1]:8080", "[::1]:8080", true},         {"[::]:1", "[::]:1", false},
                       {"[0:0:0:0:0:0:0:1]:5", "[::1]:5", true},   {"127.1.2.3:0", "127.1.2.3:0", true}};
    for (const auto& c : ok) {
        auto a = http::parse_socket_address(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->text(), c.shown);
        EXPECT_EQ(a->is_loopback(), c.loopback) << c.text;
    }
    for (const char* bad : {"localhost:8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:8080",
                            "[::1]", "[::1]8080", "1.2.3:80", "", ":80", "127.0.0.1:+80", " 127.0.0.1:80"}) {
        auto a = http::parse_socket_address(bad);
        ASSERT_FALSE(a) << bad;
        EXPECT_EQ(a.error(), "invalid socket address syntax");
    }
}

}  // namespace
}  // namespace tollmark
