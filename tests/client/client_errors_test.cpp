// The classification of transfer failures and the checks made before a request is sent,
// including the cases a loopback server cannot produce (TLS, DNS, connect time-outs).
#include "http/client_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tollmark::HttpError;
using tollmark::http::Header;
using namespace tollmark::http::detail;

TEST(TransferError, FlagsAndMessageFollowWhereTheTransferFailed) {
    struct Case {
        CURLcode rc;
        FailurePoint at;
        const char* message;
        bool connect, timeout, body, decode;
    };
    const char* send = "error sending request for url (https://api.example/v1/chat/completions)";
    const char* read = "error reading a body from connection";
    const std::vector<Case> cases{
        {CURLE_COULDNT_CONNECT, {false, false}, send, true, false, false, false},
        {CURLE_COULDNT_RESOLVE_HOST, {false, false}, send, true, false, false, false},
        {CURLE_COULDNT_RESOLVE_PROXY, {false, false}, send, true, false, false, false},
        {CURLE_SSL_CONNECT_ERROR, {false, false}, send, true, false, false, false},
        {CURLE_PEER_FAILED_VERIFICATION, {false, false}, send, true, false, false, false},
        // Timed out while connecting (TCP or TLS) versus waiting for the answer.
        {CURLE_OPERATION_TIMEDOUT, {false, false}, send, true, true, false, false},
        {CURLE_OPERATION_TIMEDOUT, {false, true}, send, false, true, false, false},
        // A socket broken during the handshake versus after the request went out.
        {CURLE_RECV_ERROR, {false, false}, send, true, false, false, false},
        {CURLE_RECV_ERROR, {false, true}, send, false, false, false, false},
        {CURLE_GOT_NOTHING, {false, true}, send, false, false, false, false},
        {CURLE_WEIRD_SERVER_REPLY, {false, true}, send, false, false, false, false},
        // After the head everything is about the body.
        {CURLE_RECV_ERROR, {true, true}, read, false, false, true, false},
        {CURLE_PARTIAL_FILE, {true, true}, read, false, false, true, false},
        {CURLE_OPERATION_TIMEDOUT, {true, true}, read, false, true, true, false},
        {CURLE_BAD_CONTENT_ENCODING, {true, true}, "error decoding response body", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << curl_easy_strerror(c.rc) << " head=" << c.at.head_received
                                          << " connected=" << c.at.connected);
        HttpError e = transfer_error(c.rc, c.at, "detail text\n", "https://api.example/v1/chat/completions");
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.connect, c.connect);
        EXPECT_EQ(e.timeout, c.timeout);
        EXPECT_EQ(e.body, c.body);
        EXPECT_EQ(e.decode, c.decode);
        EXPECT_FALSE(e.request);
        EXPECT_EQ(e.causes, std::vector<std::string>{"detail text"});
    }
}

TEST(TransferError, CurlsGenericTextServesWhenThereIsNoDetail) {
    HttpError e = transfer_error(CURLE_GOT_NOTHING, {false, true}, "", "http://h/");
    EXPECT_EQ(e.causes, std::vector<std::string>{curl_easy_strerror(CURLE_GOT_NOTHING)});
}

TEST(RequestUrl, ShownWithoutUserinfo) {
    struct Case {
        const char* in;
        const char* shown;
    };
    for (const Case& c : {Case{"http://user:pw@127.0.0.1:8081/v1/chat/completions?a=1",
                               "http://127.0.0.1:8081/v1/chat/completions?a=1"},
                          Case{"https://key@api.example/v1", "https://api.example/v1"},
                          Case{"https://api.example", "https://api.example/"}}) {
        auto u = parse_request_url(c.in);
        ASSERT_TRUE(u.has_value()) << c.in;
        EXPECT_EQ(display_url(u->get()), c.shown);
    }
}

TEST(RequestUrl, OnlyAbsoluteHttpUrlsParse) {
    for (const char* bad : {"", "api.example/v1", "ftp://api.example/", "file:///etc/passwd",
                            "http://", "http://a b/", "http://h:70000/", "gopher://h/"}) {
        auto u = parse_request_url(bad);
        ASSERT_FALSE(u.has_value()) << bad;
        EXPECT_TRUE(u.error().request);
        EXPECT_FALSE(u.error().causes.empty());
    }
    EXPECT_FALSE(parse_request_url(std::string("http://h/\0x", 11)).has_value());
}

TEST(RequestHeaders, ControlBytesAndNonTokenNamesAreRefused) {
    const std::vector<Header> good{{"authorization", "Bearer abc"}, {"x-tab", "a\tb"}, {"x-utf8", "caf\xc3\xa9"},
                                   {"x-empty", ""}, {"X-Mixed_Case.1", "v"}};
    for (const auto& h : good) EXPECT_FALSE(check_header(h).has_value()) << h.name;

    const std::vector<Header> bad{{"x", "a\r\nb: c"}, {"x", "a\n"}, {"x", std::string("a\0", 2)},
                                  {"x", "\x1b[0m"}, {"x", "\x7f"}, {"", "v"}, {"a b", "v"},
                                  {"a:b", "v"}, {"a\r\nb", "v"}, {"caf\xc3\xa9", "v"}};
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

TEST(RequestHeaders, EmptyValuesUseCurlsSemicolonForm) {
    EXPECT_EQ(curl_header_line({"x-a", "1"}), "x-a: 1");
    EXPECT_EQ(curl_header_line({"x-a", ""}), "x-a;");
    EXPECT_EQ(curl_header_line({"x-a", " \t"}), "x-a;");
}

}  // namespace
