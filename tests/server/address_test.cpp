#include <gtest/gtest.h>

#include "http/server.hpp"
#include "server/operations.hpp"
#include "server/probe.hpp"

namespace tollmark {
namespace {

TEST(ProbeAddress, UsesTheUrlsOwnPortElseTheSchemeDefault) {
    struct Case { const char* url; const char* address; };
    const Case cases[] = {
        {"https://api.example.com/v1", "api.example.com:443"},
        {"http://localhost:8000/v1", "localhost:8000"},
        {"http://example.com/v1", "example.com:80"},
        {"https://user:secret@example.com/v1", "example.com:443"},
        {"https://[::1]:9000/v1", "[::1]:9000"},
        {"https://[::1]/v1", "[::1]:443"},
        {"https://https://host/x", "host:443"},
        {"host.only", "host.only:443"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_address(c.url), c.address) << c.url;
}

TEST(RedactUserinfo, DropsCredentialsOnly) {
    EXPECT_EQ(ops::redact_userinfo("https://u:p@h.example/v1/chat/completions"), "https://h.example/v1/chat/completions");
    EXPECT_EQ(ops::redact_userinfo("http://h:80/v1?a=b@c"), "http://h:80/v1?a=b@c");
    EXPECT_EQ(ops::redact_userinfo("http://h/v1"), "http://h/v1");
}

TEST(SocketAddress, NumericAddressesOnly) {
    struct Case { const char* text; const char* shown; bool loopback; };
    const Case ok[] = {{"127.0.0.1:8080", "127.0.0.1:8080", true},
                       {"0.0.0.0:80", "0.0.0.0:80", false},
                       {"[::1]:8080", "[::1]:8080", true},
                       {"[::]:1", "[::]:1", false},
                       {"[0:0:0:0:0:0:0:1]:5", "[::1]:5", true},
                       {"127.1.2.3:0", "127.1.2.3:0", true}};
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
