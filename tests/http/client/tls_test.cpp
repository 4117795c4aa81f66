// https through the outgoing client against a local TLS server whose certificates come from
// a test CA made for the run: the trust store is the test CA alone (SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/error.hpp"
#include "http/client/client.hpp"
#include "support/fake_tls.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using tollmark::error_chain;
using tollmark::HttpError;
using tollmark::http::HttpClient;
using tollmark::http::OutgoingRequest;
using tollmark::testing::FakeTlsServer;
using tollmark::testing::TestCerts;

class ClientTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs = new TestCerts(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("SSL_CERT_FILE", certs->path("ca.pem").c_str(), 1);
        // No directory of further CAs: the test CA is all that is trusted.
        ::setenv("SSL_CERT_DIR", certs->path("no-such-dir").c_str(), 1);
        auto c = HttpClient::create({});
        ASSERT_TRUE(c.has_value());
        client = *c;
    }
    void TearDown() override {
        client.reset();
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }

    struct Result {
        std::optional<unsigned> status;
        std::string body;
        std::optional<HttpError> error;
    };
    // `times` requests one after the other on one io_context (so on one pool).
    std::vector<Result> post_all(const std::string& url, int times) {
        std::vector<Result> out(static_cast<std::size_t>(times));
        net::io_context ioc;
        std::exception_ptr failure;
        net::co_spawn(
            ioc,
            [&]() -> net::awaitable<void> {
                for (auto& o : out) {
                    // Built outside the co_await: g++ 12 miscompiles braced lists inside one.
                    OutgoingRequest req{url, {}, "{}"};
                    auto r = co_await client->send(std::move(req));
                    if (!r) {
                        o.error = r.error();
                        continue;
                    }
                    o.status = r->head.status;
                    auto b = co_await r->body.read_all();
                    if (b)
                        o.body = *b;
                    else
                        o.error = b.error();
                }
            },
            [&](std::exception_ptr e) { failure = e; });
        ioc.run_for(30s);
        EXPECT_TRUE(ioc.stopped());
        if (failure) std::rethrow_exception(failure);
        return out;
    }
    Result post(const std::string& url) { return post_all(url, 1).front(); }

    static inline TestCerts* certs = nullptr;
    std::shared_ptr<HttpClient> client;
};

TEST_F(ClientTlsTest, TrustedCertificateForTheNameAsked) {
    struct Case {
        const char* host;
        const char* sni;  // an address is not sent as a name
    };
    for (Case c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
        SCOPED_TRACE(c.host);
        FakeTlsServer tls(certs->path("good.pem"), certs->path("good.key"));
        const std::string authority = std::string(c.host) + ":" + std::to_string(tls.port());
        for (const Result& r : post_all("https://" + authority + "/v1/chat/completions", 2)) {
            ASSERT_FALSE(r.error.has_value()) << error_chain(*r.error);
            EXPECT_EQ(r.status, 200u);
            EXPECT_EQ(r.body, R"({"tls":true})");
        }
        auto reqs = tls.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].server_name, c.sni);
        EXPECT_TRUE(reqs[0].head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << reqs[0].head;
        EXPECT_NE(reqs[0].head.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << reqs[0].head;
        // The second request went over the first one's connection.
        EXPECT_EQ(tls.accepted(), 1);
    }
}

// A certificate that does not hold for the name, or that no trusted CA signed, ends the
// attempt at the handshake: a connect failure that says why, and no request sent.
TEST_F(ClientTlsTest, CertificateThatDoesNotHoldIsAConnectFailure) {
    struct Case {
        const char* name;
        const char* cert;
        const char* host;
        const char* why;
    };
    for (Case c : {Case{"wrong host name", "wrong", "localhost", "hostname mismatch"},
                   Case{"wrong address", "wrong", "127.0.0.1", "IP address mismatch"},
                   Case{"untrusted CA", "stranger", "localhost", "unable to get local issuer certificate"},
                   Case{"self-signed", "other-ca", "localhost", "self-signed certificate"},
                   // The common name says localhost, but only subject alternative names count.
                   Case{"no subject alternative name", "cn-only", "localhost", "hostname mismatch"},
                   Case{"no subject alternative address", "cn-only", "127.0.0.1", "IP address mismatch"}}) {
        SCOPED_TRACE(c.name);
        FakeTlsServer tls(certs->path(std::string(c.cert) + ".pem"),
                          certs->path(std::string(c.cert) + ".key"));
        const std::string url = "https://" + std::string(c.host) + ":" + std::to_string(tls.port()) + "/v1";
        Result r = post(url);
        ASSERT_TRUE(r.error.has_value());
        const HttpError& e = *r.error;
        EXPECT_TRUE(e.connect) << e.debug();
        EXPECT_FALSE(e.timeout || e.body || e.request) << e.debug();
        EXPECT_EQ(e.message, "error sending request for url (" + url + ")");
        ASSERT_EQ(e.causes.size(), 1u);
        EXPECT_NE(e.causes[0].find("certificate verify failed"), std::string::npos) << e.causes[0];
        EXPECT_NE(e.causes[0].find(c.why), std::string::npos) << e.causes[0];
        EXPECT_TRUE(tls.requests().empty());
    }
}

// A server that speaks plain HTTP where TLS was expected fails the handshake too.
TEST_F(ClientTlsTest, PlainServerOnAnHttpsUrlIsAConnectFailure) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::thread server([fd] {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[1024];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string answer = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    Result r = post("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
    server.join();
    ::close(fd);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->connect) << r.error->debug();
    EXPECT_NE(error_chain(*r.error).find("TLS handshake with 127.0.0.1 failed"), std::string::npos)
        << error_chain(*r.error);
}

}  // namespace
