// Proxies from the environment: which requests use one, a CONNECT tunnel for https, absolute
// form for http, NO_PROXY, and proxy credentials that never show in an error.
#include "http/client/proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/error.hpp"
#include "http/client/client.hpp"
#include "support/fake_proxy.hpp"
#include "support/fake_tls.hpp"
#include "support/fake_upstream.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using tollmark::error_chain;
using tollmark::HttpError;
using tollmark::http::HttpClient;
using tollmark::http::OutgoingRequest;
using tollmark::http::detail::no_proxy_matches;
using tollmark::http::detail::parse_proxy_url;
using tollmark::http::detail::parse_request_url;
using tollmark::http::detail::ProxySettings;
using tollmark::testing::Exchange;
using tollmark::testing::FakeProxy;
using tollmark::testing::FakeTlsServer;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;
using tollmark::testing::TestCerts;
using tollmark::testing::unused_port;

TEST(NoProxy, HostsAndDomainSuffixes) {
    struct Case {
        const char* list;
        const char* host;
        bool direct;
    };
    for (Case c :
         {Case{"example.com", "example.com", true}, Case{"example.com", "api.example.com", true},
          Case{".example.com", "api.example.com", true}, Case{".example.com", "example.com", true},
          Case{"example.com", "badexample.com", false}, Case{"example.com", "example.com.evil", false},
          Case{"EXAMPLE.com", "api.example.com", true},
          Case{"a.test, example.com ,b.test", "api.example.com", true}, Case{"a.test b.test", "b.test", true},
          Case{"*", "anything.at.all", true}, Case{"", "example.com", false},
          Case{"127.0.0.1", "127.0.0.1", true}, Case{"127.0.0.1", "127.0.0.10", false},
          Case{"[::1]", "::1", true}, Case{"localhost", "localhost", true},
          Case{"api.example.com", "example.com", false},
          // Addresses match as addresses, never by their last digits.
          Case{"0.0.1", "127.0.0.1", false}, Case{".0.0.1", "127.0.0.1", false},
          Case{"0.1", "10.0.0.1", false}, Case{".0.1", "192.168.0.1", false}, Case{"1", "127.0.0.1", false},
          Case{"::1", "::1", true}, Case{"::1", "0::1", true}, Case{":1", "::1", false},
          Case{"127.0.0.1", "127.0.0.1.example.com", false},
          // Ranges of addresses.
          Case{"10.0.0.0/8", "10.1.2.3", true}, Case{"10.0.0.0/8", "11.0.0.1", false},
          Case{"192.168.0.0/16", "192.168.200.1", true}, Case{"192.168.0.0/24", "192.168.1.1", false},
          Case{"127.0.0.0/8", "127.0.0.1", true}, Case{"0.0.0.0/0", "8.8.8.8", true},
          Case{"10.0.0.0/33", "10.0.0.1", false}, Case{"10.0.0.0/x", "10.0.0.1", false},
          Case{"[fd00::]/8", "fd12::1", true}, Case{"fd00::/8", "fe80::1", false},
          Case{"10.0.0.0/8", "::ffff:10.0.0.1", false}, Case{"10.0.0.0/8", "10.example.com", false}}) {
        EXPECT_EQ(no_proxy_matches(c.list, c.host), c.direct) << '"' << c.list << "\" / " << c.host;
    }
}

TEST(ProxyUrl, SchemePortAndCredentials) {
    auto p = parse_proxy_url("http://us%40er:p%3Ass@Proxy.Corp:3128/");
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->host, "proxy.corp");
    EXPECT_EQ(p->port, 3128);
    EXPECT_EQ(p->authorization, "Basic dXNAZXI6cDpzcw==");  // us@er:p:ss
    EXPECT_EQ(p->shown(), "proxy.corp:3128");

    auto bare = parse_proxy_url("proxy.corp");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->port, 1080);
    EXPECT_TRUE(bare->authorization.empty());

    for (const char* bad :
         {"socks5://u:s3cret@proxy:1080", "https://u:s3cret@proxy:443", "http://u:s3cret@pro xy:1",
          "http://u:s3cret@proxy:99999", "http://u:s3cret@proxy:8080/path"}) {
        auto e = parse_proxy_url(bad);
        ASSERT_FALSE(e.has_value()) << bad;
        EXPECT_EQ(e.error().find("s3cret"), std::string::npos) << e.error();
    }
}

TEST(ProxySettings, EachSchemeItsOwnVariableAndNoProxyWins) {
    auto s = ProxySettings::from_values("http://hp:1", "http://sp:2", "direct.example");
    auto via = [&](const char* url) -> std::string {
        auto u = parse_request_url(url);
        EXPECT_TRUE(u.has_value());
        const auto* p = s.for_url(*u);
        if (!p) return "direct";
        return *p ? (*p)->shown() : "unusable";
    };
    EXPECT_EQ(via("http://api.example/v1"), "hp:1");
    EXPECT_EQ(via("https://api.example/v1"), "sp:2");
    EXPECT_EQ(via("https://x.direct.example/v1"), "direct");
    EXPECT_EQ(via("http://direct.example:8080/"), "direct");

    auto none = ProxySettings::from_values(std::nullopt, "", "");
    auto u = parse_request_url("https://api.example/");
    EXPECT_EQ(none.for_url(*u), nullptr);
}

// The variables a test sets, with everything it does not set cleared, and all of it put back
// as it was afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment(std::map<std::string, std::string> values) {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                                 "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            if (const char* v = std::getenv(name))
                saved_[name] = v;
            else
                saved_[name] = std::nullopt;
            ::unsetenv(name);
        }
        for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

struct Result {
    std::optional<unsigned> status;
    std::string body;
    std::optional<HttpError> error;
};

// A client made under the environment as it is now, and one request with it.
Result post(const std::string& url) {
    auto client = HttpClient::create({});
    EXPECT_TRUE(client.has_value());
    Result out;
    net::io_context ioc;
    std::exception_ptr failure;
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
            // Built outside the co_await: g++ 12 miscompiles braced lists inside one.
            OutgoingRequest req{url, {}, "{}"};
            auto r = co_await (*client)->send(std::move(req));
            if (!r) {
                out.error = r.error();
                co_return;
            }
            out.status = r->head.status;
            auto b = co_await r->body.read_all();
            if (b)
                out.body = *b;
            else
                out.error = b.error();
        },
        [&](std::exception_ptr e) { failure = e; });
    ioc.run_for(30s);
    EXPECT_TRUE(ioc.stopped());
    if (failure) std::rethrow_exception(failure);
    return out;
}

std::string proxy_url(std::uint16_t port) {
    return "http://alice:s3cret%21@127.0.0.1:" + std::to_string(port);
}
constexpr const char* kProxyAuth = "Proxy-Authorization: Basic YWxpY2U6czNjcmV0IQ==";  // alice:s3cret!

TEST(ClientProxy, HttpsGoesThroughAConnectTunnel) {
    TestCerts certs;
    FakeTlsServer tls(certs.path("good.pem"), certs.path("good.key"));
    FakeProxy proxy(FakeProxy::Mode::Tunnel);
    ProxyEnvironment env({{"HTTPS_PROXY", proxy_url(proxy.port())},
                          {"NO_PROXY", "other.example"},
                          {"SSL_CERT_FILE", certs.path("ca.pem")},
                          {"SSL_CERT_DIR", certs.path("none")}});
    const std::string authority = "localhost:" + std::to_string(tls.port());
    Result r = post("https://" + authority + "/v1/chat/completions");
    ASSERT_FALSE(r.error.has_value()) << error_chain(*r.error);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"tls":true})");

    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("CONNECT " + authority + " HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("\r\nHost: " + authority), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find(kProxyAuth), std::string::npos) << heads[0];
    // Inside the tunnel: TLS to the host asked for, and the proxy's credentials stay outside.
    auto reqs = tls.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].server_name, "localhost");
    EXPECT_TRUE(reqs[0].head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << reqs[0].head;
    EXPECT_EQ(reqs[0].head.find("Proxy-Authorization"), std::string::npos) << reqs[0].head;
}

TEST(ClientProxy, HttpGoesToTheProxyInAbsoluteForm) {
    FakeProxy proxy(FakeProxy::Mode::Tunnel);
    // The lower-case name wins; the upstream's name is never resolved here, only by the proxy.
    ProxyEnvironment env({{"http_proxy", proxy_url(proxy.port())}, {"HTTP_PROXY", "http://127.0.0.1:9"}});
    Result r = post("http://upstream.invalid:8081/v1/chat/completions?x=1");
    ASSERT_FALSE(r.error.has_value()) << error_chain(*r.error);
    EXPECT_EQ(r.body, R"({"via":"proxy"})");
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(
        heads[0].starts_with("POST http://upstream.invalid:8081/v1/chat/completions?x=1 HTTP/1.1\r\n"))
        << heads[0];
    EXPECT_NE(heads[0].find("\r\nHost: upstream.invalid:8081\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find(kProxyAuth), std::string::npos) << heads[0];
}

TEST(ClientProxy, NoProxyHostsAreReachedDirectly) {
    FakeProxy proxy(FakeProxy::Mode::Tunnel);
    FakeUpstream up([](const RecordedRequest&, Exchange& ex) { ex.respond(200, "direct"); });
    for (const char* no_proxy : {"127.0.0.1", "example.com, 127.0.0.1", "*"}) {
        SCOPED_TRACE(no_proxy);
        ProxyEnvironment env({{"HTTP_PROXY", proxy_url(proxy.port())}, {"NO_PROXY", no_proxy}});
        Result r = post(up.url("/v1"));
        ASSERT_FALSE(r.error.has_value()) << error_chain(*r.error);
        EXPECT_EQ(r.body, "direct");
    }
    EXPECT_TRUE(proxy.heads().empty());
}

// A proxy that refuses, cannot be reached, or cannot be used: a connect failure that names the
// proxy and never its credentials.
TEST(ClientProxy, ProxyFailuresAreConnectFailuresWithoutCredentials) {
    FakeProxy refusing(FakeProxy::Mode::Refuse);
    const std::uint16_t nothing = unused_port();
    struct Case {
        const char* name;
        std::string proxy;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"refused", proxy_url(refusing.port()),
         "proxy 127.0.0.1:" + std::to_string(refusing.port()) +
             " refused the tunnel to api.example:443: 407"},
        {"unreachable", proxy_url(nothing),
         "could not connect to proxy 127.0.0.1:" + std::to_string(nothing)},
        {"not usable", "socks5://alice:s3cret%21@127.0.0.1:1080",
         "the proxy in HTTPS_PROXY cannot be used: only http:// proxies are supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnvironment env({{"HTTPS_PROXY", c.proxy}});
        Result r = post("https://api.example/v1/chat/completions");
        ASSERT_TRUE(r.error.has_value());
        const HttpError& e = *r.error;
        EXPECT_TRUE(e.connect) << e.debug();
        EXPECT_FALSE(e.timeout || e.body || e.request) << e.debug();
        EXPECT_EQ(e.message, "error sending request for url (https://api.example/v1/chat/completions)");
        EXPECT_NE(error_chain(e).find(c.cause), std::string::npos) << error_chain(e);
        for (const std::string& text : {error_chain(e), e.debug()}) {
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
            EXPECT_EQ(text.find("alice"), std::string::npos) << text;
            EXPECT_EQ(text.find("YWxpY2U6"), std::string::npos) << text;
        }
    }
}

}  // namespace
