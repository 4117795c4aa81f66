// URLs as the client takes them apart, shows them in messages and refuses them, and what is
// shown of a URL with credentials in it.
#include "http/client/url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/client/client.hpp"

namespace {

using namespace tollmark::http::detail;

TEST(RequestUrl, ShownWithoutUserinfo) {
    struct Case {
        const char* in;
        const char* shown;
    };
    for (const Case& c : {Case{"http://user:pw@127.0.0.1:8081/v1/chat/completions?a=1",
                               "http://127.0.0.1:8081/v1/chat/completions?a=1"},
                          Case{"https://key@api.example/v1", "https://api.example/v1"},
                          Case{"https://api.example", "https://api.example/"},
                          Case{"HTTPS://API.Example:8443/v1#frag", "https://api.example:8443/v1"},
                          Case{"http://[::1]:8080/x", "http://[::1]:8080/x"}}) {
        auto u = parse_request_url(c.in);
        ASSERT_TRUE(u.has_value()) << c.in;
        EXPECT_EQ(u->shown(), c.shown);
    }
}

// What is shown of a URL is cut where the client cuts it: the user information the client
// would send as credentials is never shown, and what it sends to (scheme, host, port, path
// and query) is kept as written.
TEST(RedactUserinfo, LeavesOutWhatTheClientSendsAsCredentials) {
    struct Case {
        const char* in;
        const char* shown;
    };
    const Case cases[] = {
        {"https://u:Pw1@h.example/v1/chat/completions", "https://h.example/v1/chat/completions"},
        {"HTTPS://Key@API.Example:8443/v1?x=1#f", "HTTPS://API.Example:8443/v1?x=1#f"},
        {"http://user:pa%2Fss%40x@h:8080/v1", "http://h:8080/v1"},
        // The user information ends at the authority's last '@'.
        {"http://u:Pw2@ss@h/v1", "http://h/v1"},
        {"http://@h/", "http://h/"},
        {"http://u:Pw3@[::1]:81/a", "http://[::1]:81/a"},
        {"https://u:Pw4@h", "https://h"},
        // An '@' after the authority is not user information.
        {"http://h:80/v1?a=b@c", "http://h:80/v1?a=b@c"},
        {"http://h/v1#x@y", "http://h/v1#x@y"},
        {"https://host:8443/v1/@team", "https://host:8443/v1/@team"},
        {"http://h/v1", "http://h/v1"},
        {"", ""},
        // A '/' cuts the authority short: the client reads host "u" and port "pa", sends no
        // credentials, and fails; loading the configuration refuses such a URL.
        {"http://u:pa/ss@h/v1", "http://u:pa/ss@h/v1"},
        // Never sent (no scheme), still not shown with what looks like credentials.
        {"u:Pw5@h.example/v1", "h.example/v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string shown = tollmark::http::redact_userinfo(c.in);
        EXPECT_EQ(shown, c.shown);
        // Where the client can send to the URL, it sends to the shown one just the same,
        // without credentials; and the shown text holds none of them.
        auto sent = parse_request_url(c.in);
        if (!sent) continue;
        auto again = parse_request_url(shown);
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(again->has_userinfo);
        EXPECT_EQ(again->https, sent->https);
        EXPECT_EQ(again->host, sent->host);
        EXPECT_EQ(again->port, sent->port);
        EXPECT_EQ(again->target, sent->target);
        if (sent->has_userinfo && !sent->password.empty()) {
            EXPECT_EQ(shown.find(sent->password), std::string::npos);
        }
    }
}

TEST(RequestUrl, PartsOfTheRequest) {
    struct Case {
        const char* in;
        const char* authority;  // as the Host header carries it
        const char* target;     // as the request line carries it
        unsigned port;
    };
    for (const Case& c : {Case{"http://h/v1/chat?x=1#f", "h", "/v1/chat?x=1", 80},
                          Case{"https://h:443/", "h", "/", 443}, Case{"https://h:8443", "h:8443", "/", 8443},
                          Case{"http://h?q", "h", "/?q", 80}, Case{"http://[::1]:81/a", "[::1]:81", "/a", 81},
                          Case{"http://h/caf\xc3\xa9", "h", "/caf%C3%A9", 80}}) {
        auto u = parse_request_url(c.in);
        ASSERT_TRUE(u.has_value()) << c.in;
        EXPECT_EQ(u->authority(), c.authority) << c.in;
        EXPECT_EQ(u->target, c.target) << c.in;
        EXPECT_EQ(u->port, c.port) << c.in;
    }
    auto creds = parse_request_url("http://us%40er:p%3Ass@h/");
    ASSERT_TRUE(creds.has_value());
    EXPECT_EQ(creds->user, "us@er");
    EXPECT_EQ(creds->password, "p:ss");
}

TEST(RequestUrl, OnlyAbsoluteHttpUrlsParse) {
    for (const char* bad :
         {"", "api.example/v1", "ftp://api.example/", "file:///etc/passwd", "http://", "http://a b/",
          "http://h:70000/", "gopher://h/", "http://h:0/", "http://h:8x/", "http://[::1/", "http://[nope]/",
          "http://h\r\n/", "http://h/\x7f", "http://h/a b", "http://h\"/", "http://h{}/"}) {
        auto u = parse_request_url(bad);
        ASSERT_FALSE(u.has_value()) << bad;
        EXPECT_TRUE(u.error().request);
        EXPECT_FALSE(u.error().causes.empty());
    }
    EXPECT_FALSE(parse_request_url(std::string("http://h/\0x", 11)).has_value());
    // The refusal never repeats the URL, whose userinfo may be a key.
    auto e = parse_request_url("http://user:s3cret@exa mple.com/v1");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().debug().find("s3cret"), std::string::npos);
}

}  // namespace
