// The HTTP layer end to end: routes, methods, 404s, CORS, the host check, the body limit and
// a server that keeps answering while clients misbehave.
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "server/endpoints.hpp"

using namespace testing_support;

namespace {

const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

TEST(HttpServer, EveryRouteTakesAnyMethodAndOtherPathsAre404) {
    LogCapture log;
    RunningServer s(test_config());
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        auto h = http_request(s.port(), method, "/health");
        ASSERT_TRUE(h);
        EXPECT_EQ(h->status, 200) << method;
        EXPECT_EQ(h->body, R"({"service":"tollmark","status":"healthy","version":"0.1.0"})");
        EXPECT_EQ(h->header("content-type"), "application/json");
        auto m = http_request(s.port(), method, "/v1/models");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->body, tollmark::build_models_list(test_config()));
    }
    // A GET reaches the chat handler too (and is refused there for its missing JSON body).
    auto chat = http_request(s.port(), "GET", "/v1/chat/completions", "", {}, false);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 415);
    EXPECT_EQ(chat->body, "Expected request with `Content-Type: application/json`");

    for (const char* path : {"/v1/models/", "/v1/chat/completions/", "/", "/stats/x", "/HEALTH"}) {
        auto r = http_request(s.port(), "GET", path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(r->header("vary"), kVary);
    }
    // The query string is not part of the path.
    auto q = http_request(s.port(), "GET", "/health?x=1");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 200);
}

TEST(HttpServer, HeadGetsHeadersWithoutABody) {
    LogCapture log;
    RunningServer s(test_config());
    RawConnection conn(s.port());
    // Two HEADs then a GET on one connection: a body sent after a HEAD would be read as the
    // start of the next answer.
    conn.send_all("HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                  "HEAD /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n"
                  "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string health = R"({"service":"tollmark","status":"healthy","version":"0.1.0"})";
    ASSERT_TRUE(conn.read_until([](const std::string& b) { return b.find("healthy") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conn.read_until([](const std::string&) { return false; }, std::chrono::milliseconds(100));
    const std::string& raw = conn.buffer();
    EXPECT_EQ(raw.find("HTTP/1.1 200 OK\r\n"), 0u) << raw;
    auto second = raw.find("HTTP/1.1 404 Not Found\r\n");
    auto third = raw.find("HTTP/1.1 200 OK\r\n", 1);
    ASSERT_NE(second, std::string::npos) << raw;
    ASSERT_NE(third, std::string::npos) << raw;
    EXPECT_LT(second, third);
    // The HEAD answer announces the GET's length and stops at the blank line.
    EXPECT_NE(raw.substr(0, second).find("Content-Length: " + std::to_string(health.size()) + "\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(0, second).find(health), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + health)) << raw;
}

// A server stopped and destroyed with idle keep-alive connections open. With 5 or 7 open, the
// accept still waiting when it stops is for the second thread's event loop (the first thread
// keeps connections until it holds 5 more), so that loop's parts must outlive the first's.
TEST(HttpServer, StopsCleanlyWithConnectionsOpenOnEveryThread) {
    for (int open : {1, 4, 5, 7}) {
        SCOPED_TRACE(open);
        std::vector<std::unique_ptr<RawConnection>> conns;
        {
            RunningServer s(test_config());
            for (int i = 0; i < open; ++i) {
                conns.push_back(std::make_unique<RawConnection>(s.port()));
                conns.back()->send_all("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
                auto r = conns.back()->read_response();
                ASSERT_TRUE(r);
                EXPECT_EQ(r->status, 200);
            }
        }
        for (auto& c : conns) EXPECT_TRUE(c->read_until([](const std::string&) { return false; }, std::chrono::seconds(2)) || c->eof());
    }
}

TEST(HttpServer, StatsRightAfterStart) {
    LogCapture log;
    RunningServer s(test_config());
    auto r = http_request(s.port(), "POST", "/stats");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tollmark::build_stats_json(test_config(), 0, tollmark::Stats{}));
}

TEST(HttpServer, CorsDefaultAllowsOnlyLoopbackOrigins) {
    LogCapture log;
    RunningServer s(test_config());
    // No Origin: served, no allow-origin.
    auto plain = http_request(s.port(), "GET", "/health");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->header("access-control-allow-origin"));
    EXPECT_EQ(plain->header("vary"), kVary);

    for (const char* origin : {"http://localhost:3000", "http://127.0.0.1:8080", "https://[::1]",
                               "http://127.9.9.9", "https://LOCALHOST"}) {
        auto r = http_request(s.port(), "GET", "/health", "", {{"Origin", origin}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("access-control-allow-origin"), origin);
    }
    for (const char* origin : {"https://evil.example", "null", "http://localhost.evil.example",
                               "http://127.0.0.1.evil.example", "file://", "http://localhost:99999"}) {
        auto r = http_request(s.port(), "GET", "/stats", "", {{"Origin", origin}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << origin;
        EXPECT_FALSE(r->header("access-control-allow-origin")) << origin;
    }
    // Preflight: answered by the layer, never counted; no allow-origin for a foreign page.
    auto pre = http_request(s.port(), "OPTIONS", "/v1/chat/completions", "",
                            {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 200);
    EXPECT_EQ(pre->body, "");
    EXPECT_FALSE(pre->header("access-control-allow-origin"));
    EXPECT_EQ(pre->header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(pre->header("access-control-allow-headers"), "*");
    EXPECT_EQ(pre->header("vary"), kVary);
    auto pre_local = http_request(s.port(), "OPTIONS", "/v1/chat/completions", "",
                                  {{"Origin", "http://localhost:5173"}});
    ASSERT_TRUE(pre_local);
    EXPECT_EQ(pre_local->header("access-control-allow-origin"), "http://localhost:5173");
    EXPECT_EQ(s.requests_processed(), 0u);
}

TEST(HttpServer, CorsAnyOriginAndExactOrigins) {
    LogCapture log;
    auto cfg = test_config();
    cfg.server.cors_allowed_origins = std::vector<std::string>{"*"};
    RunningServer any(cfg);
    auto r = http_request(any.port(), "GET", "/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    auto pre = http_request(any.port(), "OPTIONS", "/v1/chat/completions", "", {{"Origin", "https://evil.example"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 200);
    EXPECT_EQ(pre->header("access-control-allow-origin"), "*");
    EXPECT_EQ(pre->header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(pre->header("access-control-allow-headers"), "*");
    auto nf = http_request(any.port(), "GET", "/nope");
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->header("access-control-allow-origin"), "*");

    auto cfg2 = test_config();
    cfg2.server.cors_allowed_origins = std::vector<std::string>{"https://chat.example.com"};
    RunningServer exact(cfg2);
    auto ok = http_request(exact.port(), "GET", "/health", "", {{"Origin", "https://chat.example.com"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->header("access-control-allow-origin"), "https://chat.example.com");
    auto other = http_request(exact.port(), "GET", "/health", "", {{"Origin", "https://chat.example.com:444"}});
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->header("access-control-allow-origin"));
    // Loopback origins stay allowed beside the listed ones.
    auto lo = http_request(exact.port(), "GET", "/health", "", {{"Origin", "http://localhost"}});
    ASSERT_TRUE(lo);
    EXPECT_EQ(lo->header("access-control-allow-origin"), "http://localhost");
}

TEST(HttpServer, HostCheckOnLoopbackBind) {
    LogCapture log;
    RunningServer s(test_config());
    const std::string body = R"({"model":"m","messages":[]})";
    auto evil = http_request(s.port(), "POST", "/v1/chat/completions", body, {{"Host", "evil.example:8080"}});
    ASSERT_TRUE(evil);
    EXPECT_EQ(evil->status, 403);
    EXPECT_NE(evil->body.find("evil.example:8080"), std::string::npos);
    EXPECT_NE(evil->body.find("server.allowed_hosts"), std::string::npos);
    EXPECT_EQ(s.requests_processed(), 0u);
    auto stats = http_request(s.port(), "GET", "/stats", "", {{"Host", "rebound.example"}});
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->status, 403);
    for (const char* host : {"localhost:8080", "127.0.0.1:8080", "LOCALHOST", "[::1]:8080", "127.0.0.1"}) {
        auto r = http_request(s.port(), "GET", "/health", "", {{"Host", host}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << host;
    }

    // No Host, or two of them (the second one a name the check would refuse): not served.
    for (const char* head : {"GET /health HTTP/1.1\r\n\r\n",
                             "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
                             "GET /health HTTP/1.0\r\nHost: localhost\r\nHost: localhost\r\n\r\n"}) {
        RawConnection c(s.port());
        ASSERT_TRUE(c.send_all(head));
        auto r = c.read_response();
        ASSERT_TRUE(r) << head;
        EXPECT_EQ(r->status, 400) << head;
        EXPECT_EQ(r->body, "A request must carry exactly one Host header");
    }
    RawConnection old(s.port());
    ASSERT_TRUE(old.send_all("GET /health HTTP/1.0\r\n\r\n"));  // HTTP/1.0 needs none
    auto r10 = old.read_response();
    ASSERT_TRUE(r10);
    EXPECT_EQ(r10->status, 200);

    auto cfg = test_config();
    cfg.server.allowed_hosts = std::vector<std::string>{"proxy.internal"};
    RunningServer extra(cfg);
    auto ok = http_request(extra.port(), "GET", "/health", "", {{"Host", "proxy.internal:8080"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto no = http_request(extra.port(), "GET", "/health", "", {{"Host", "other.internal"}});
    ASSERT_TRUE(no);
    EXPECT_EQ(no->status, 403);

    auto cfg2 = test_config();
    cfg2.server.allowed_hosts = std::vector<std::string>{"*"};
    RunningServer off(cfg2);
    auto any = http_request(off.port(), "GET", "/health", "", {{"Host", "whatever.example"}});
    ASSERT_TRUE(any);
    EXPECT_EQ(any->status, 200);
}

TEST(HttpServer, BodyLimitIsTwoMebibytes) {
    LogCapture log("warn");
    RunningServer s(test_config());
    // A JSON body padded with spaces to an exact size.
    auto body_of = [](std::size_t n) {
        std::string b = R"({"model":"m","messages":[]})";
        b.append(n - b.size(), ' ');
        return b;
    };
    auto at = http_request(s.port(), "POST", "/v1/chat/completions", body_of(2097152));
    ASSERT_TRUE(at);
    EXPECT_NE(at->status, 413);  // accepted; the unreachable upstream answers 502
    EXPECT_EQ(at->status, 502);
    auto over = http_request(s.port(), "POST", "/v1/chat/completions", body_of(2097153));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");

    // Chunked bodies are limited the same way, while they are read.
    RawConnection c(s.port());
    std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"
                       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(c.send_all(head));
    std::string chunk(65536, ' ');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (int i = 0; i < 33 && c.send_all(std::string(size_line) + chunk + "\r\n"); ++i) {
    }
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(s.requests_processed(), 1u);  // only the accepted one
}

TEST(HttpServer, KeepsServingWhileClientsMisbehave) {
    LogCapture log("warn");
    RunningServer s(test_config());
    {
        RawConnection garbage(s.port());
        garbage.send_all(std::string("\x00\xff\x16\x03\x01 garbage\r\n\r\n", 17));
        auto r = garbage.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
    }
    {
        RawConnection half(s.port());
        half.send_all("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"mo");
        half.reset();
    }
    {
        RawConnection headers_only(s.port());
        headers_only.send_all("GET /health HTTP/1.1\r\nHost: loc");
        headers_only.close();
    }
    for (int i = 0; i < 20; ++i) {
        RawConnection c(s.port());
        c.send_all("GET /health HTTP/1.1\r\n");
    }
    // Keep-alive: several requests on one connection, then a pipelined pair.
    RawConnection c(s.port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send_all("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    ASSERT_TRUE(c.send_all("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto r1 = c.read_response();
    auto r2 = c.read_response();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r2->status, 200);
    EXPECT_NE(r2->body.find("\"object\":\"list\""), std::string::npos);
}

}  // namespace
