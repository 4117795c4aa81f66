#include <gtest/gtest.h>

#include "http/client/client.hpp"
#include "proxy/probe.hpp"

namespace tollmark {
namespace {

TEST(ProbeAddress, UsesTheUrlsOwnPortElseTheSchemeDefault) {
    struct Case {
        const char* url;
        const char* address;
    };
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
    EXPECT_EQ(http::redact_userinfo("https://u:p@h.example/v1/chat/completions"),
              "https://h.example/v1/chat/completions");
    EXPECT_EQ(http::redact_userinfo("http://h:80/v1?a=b@c"), "http://h:80/v1?a=b@c");
    EXPECT_EQ(http::redact_userinfo("http://h/v1"), "http://h/v1");
}

}  // namespace
}  // namespace tollmark
