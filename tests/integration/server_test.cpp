// The HTTP layer end to end: routes, methods, 404s, CORS, the host check, the body limit and
// a server that keeps answering while clients misbehave.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/documents.hpp"
#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"
#include "version.hpp"

using namespace testing_support;

namespace {

const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

const std::string kHealth =
    R"({"service":"tollmark","status":"healthy","version":")" + std::string(tollmark::kVersion) + R"("})";

// Every route takes any method; other paths, and paths that differ by a slash or a letter's
// case, are 404 with an empty body.
TEST(HttpServer, RoutesTakeAnyMethodAndOtherPathsAre404) {
    struct Case {
        std::string method;
        std::string path;
        int status;
        std::string body;
        HeaderChecks headers;
    };
    const std::string models = tollmark::build_models_list(test_config());
    std::vector<Case> cases;
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        cases.push_back({method, "/health", 200, kHealth, {{"content-type", "application/json"}}});
        cases.push_back({method, "/v1/models", 200, models, {}});
    }
    // A GET reaches the chat handler too (and is refused there for its missing JSON body).
    cases.push_back(
        {"GET", "/v1/chat/completions", 415, "Expected request with `Content-Type: application/json`", {}});
    for (const char* path : {"/v1/models/", "/v1/chat/completions/", "/", "/stats/x", "/HEALTH"})
        cases.push_back({"GET", path, 404, "", {{"vary", kVary}}});
    // The query string is not part of the path.
    cases.push_back({"GET", "/health?x=1", 200, kHealth, {}});

    LogCapture log;
    RunningServer s(test_config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto r = http_request(s.port(), c.method, c.path, "", {}, false);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        expect_headers(*r, c.headers);
    }
}

TEST(HttpServer, HeadGetsHeadersWithoutABody) {
    LogCapture log;
    RunningServer s(test_config());
    RawConnection conn(s.port());
    // Two HEADs then a GET on one connection: a body sent after a HEAD would be read as the
    // start of the next answer. The GET asks for the close, so that everything the server
    // sends is in hand once the connection ends.
    conn.send_all(
        "HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "HEAD /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    conn.read_until([](const std::string&) { return false; });
    ASSERT_TRUE(conn.eof());
    const std::string& raw = conn.buffer();
    EXPECT_EQ(raw.find("HTTP/1.1 200 OK\r\n"), 0u) << raw;
    auto second = raw.find("HTTP/1.1 404 Not Found\r\n");
    auto third = raw.find("HTTP/1.1 200 OK\r\n", 1);
    ASSERT_NE(second, std::string::npos) << raw;
    ASSERT_NE(third, std::string::npos) << raw;
    EXPECT_LT(second, third);
    // The HEAD answer announces the GET's length and stops at the blank line.
    EXPECT_NE(raw.substr(0, second).find("Content-Length: " + std::to_string(kHealth.size()) + "\r\n"),
              std::string::npos)
        << raw;
    EXPECT_EQ(raw.substr(0, second).find(kHealth), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + kHealth)) << raw;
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
        for (auto& c : conns)
            EXPECT_TRUE(c->read_until([](const std::string&) { return false; }, std::chrono::seconds(2)) ||
                        c->eof());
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

// Which pages may read the answers: by default loopback origins only; "*" any; a list of
// exact origins besides the loopback ones. Preflights are answered by the HTTP layer and never
// counted as requests.
TEST(HttpServer, CorsOrigins) {
    using Origins = std::optional<std::vector<std::string>>;
    struct Case {
        Origins allowed;  // server.cors_allowed_origins
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> request_headers;
        int status;
        HeaderChecks headers;
    };
    const Origins loopback_only;
    const Origins any = std::vector<std::string>{"*"};
    const Origins exact = std::vector<std::string>{"https://chat.example.com"};
    const HeaderChecks preflight = {{"access-control-allow-methods", "GET,POST,OPTIONS"},
                                    {"access-control-allow-headers", "*"},
                                    {"vary", kVary}};
    auto with = [](HeaderChecks a, const HeaderChecks& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Case> cases;
    // No Origin: served, no allow-origin.
    cases.push_back({loopback_only,
                     "GET",
                     "/health",
                     {},
                     200,
                     {{"access-control-allow-origin", std::nullopt}, {"vary", kVary}}});
    for (const char* origin : {"http://localhost:3000", "http://127.0.0.1:8080", "https://[::1]",
                               "http://127.9.9.9", "https://LOCALHOST"})
        cases.push_back({loopback_only,
                         "GET",
                         "/health",
                         {{"Origin", origin}},
                         200,
                         {{"access-control-allow-origin", origin}}});
    for (const char* origin : {"https://evil.example", "null", "http://localhost.evil.example",
                               "http://127.0.0.1.evil.example", "file://", "http://localhost:99999"})
        cases.push_back({loopback_only,
                         "GET",
                         "/stats",
                         {{"Origin", origin}},
                         200,
                         {{"access-control-allow-origin", std::nullopt}}});
    // Preflight: no allow-origin for a foreign page.
    cases.push_back({loopback_only,
                     "OPTIONS",
                     "/v1/chat/completions",
                     {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}},
                     200,
                     with(preflight, {{"access-control-allow-origin", std::nullopt}})});
    cases.push_back({loopback_only,
                     "OPTIONS",
                     "/v1/chat/completions",
                     {{"Origin", "http://localhost:5173"}},
                     200,
                     {{"access-control-allow-origin", "http://localhost:5173"}}});

    cases.push_back({any, "GET", "/health", {}, 200, {{"access-control-allow-origin", "*"}}});
    cases.push_back({any,
                     "OPTIONS",
                     "/v1/chat/completions",
                     {{"Origin", "https://evil.example"}},
                     200,
                     with(preflight, {{"access-control-allow-origin", "*"}})});
    cases.push_back({any, "GET", "/nope", {}, 404, {{"access-control-allow-origin", "*"}}});

    cases.push_back({exact,
                     "GET",
                     "/health",
                     {{"Origin", "https://chat.example.com"}},
                     200,
                     {{"access-control-allow-origin", "https://chat.example.com"}}});
    cases.push_back({exact,
                     "GET",
                     "/health",
                     {{"Origin", "https://chat.example.com:444"}},
                     200,
                     {{"access-control-allow-origin", std::nullopt}}});
    // Loopback origins stay allowed beside the listed ones.
    cases.push_back({exact,
                     "GET",
                     "/health",
                     {{"Origin", "http://localhost"}},
                     200,
                     {{"access-control-allow-origin", "http://localhost"}}});

    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " with " +
                     (c.request_headers.empty() ? std::string("no origin") : c.request_headers[0].second));
        auto cfg = test_config();
        cfg.server.cors_allowed_origins = c.allowed;
        RunningServer s(cfg);
        auto r = http_request(s.port(), c.method, c.path, "", c.request_headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.method == "OPTIONS") {
            EXPECT_EQ(r->body, "");
        }
        expect_headers(*r, c.headers);
        EXPECT_EQ(s.requests_processed(), 0u);
    }
}

// On a loopback bind only loopback names (and the configured ones) may be the Host: a page on
// another name that resolves here is refused. A request needs exactly one Host, except in
// HTTP/1.0.
TEST(HttpServer, HostCheckOnLoopbackBind) {
    using Hosts = std::optional<std::vector<std::string>>;
    struct Case {
        Hosts allowed;  // server.allowed_hosts
        std::string request;
        int status;
        std::vector<std::string> body_has;
    };
    auto get_health = [](std::string_view host) {
        return "GET /health HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
    };
    const std::string chat = R"({"model":"m","messages":[]})";
    const std::string one_host = "A request must carry exactly one Host header";
    std::vector<Case> cases = {
        {std::nullopt,
         "POST /v1/chat/completions HTTP/1.1\r\nHost: evil.example:8080\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
             std::to_string(chat.size()) + "\r\n\r\n" + chat,
         403,
         {"evil.example:8080", "server.allowed_hosts"}},
        {std::nullopt, "GET /stats HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 403, {}},
        // No Host, or two of them (the second one a name the check would refuse): not served.
        {std::nullopt, "GET /health HTTP/1.1\r\n\r\n", 400, {one_host}},
        {std::nullopt,
         "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
         400,
         {one_host}},
        {std::nullopt, "GET /health HTTP/1.0\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400, {one_host}},
        {std::nullopt, "GET /health HTTP/1.0\r\n\r\n", 200, {}},  // HTTP/1.0 needs none
        {std::vector<std::string>{"proxy.internal"}, get_health("proxy.internal:8080"), 200, {}},
        {std::vector<std::string>{"proxy.internal"}, get_health("other.internal"), 403, {}},
        {std::vector<std::string>{"*"}, get_health("whatever.example"), 200, {}},
    };
    for (const char* host : {"localhost:8080", "127.0.0.1:8080", "LOCALHOST", "[::1]:8080", "127.0.0.1"})
        cases.push_back({std::nullopt, get_health(host), 200, {}});

    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto cfg = test_config();
        cfg.server.allowed_hosts = c.allowed;
        RunningServer s(cfg);
        RawConnection conn(s.port());
        ASSERT_TRUE(conn.send_all(c.request));
        auto r = conn.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        for (const auto& part : c.body_has) EXPECT_NE(r->body.find(part), std::string::npos) << r->body;
        if (c.status == 400) {
            EXPECT_EQ(r->body, one_host);
        }
        EXPECT_EQ(s.requests_processed(), 0u);
    }
}

// Bodies up to 2 MiB are taken, with a content-length or chunked; a longer one is refused
// while it is read, and never reaches the handler.
TEST(HttpServer, BodyLimitIsTwoMebibytes) {
    // A JSON body padded with spaces to an exact size.
    auto body_of = [](std::size_t n) {
        std::string b = R"({"model":"m","messages":[]})";
        b.append(n - b.size(), ' ');
        return b;
    };
    auto with_length = [&](std::size_t n) {
        return [=](RawConnection& c) {
            const std::string b = body_of(n);
            return c.send_all(
                "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(b.size()) + "\r\n\r\n" + b);
        };
    };
    // Chunks until the server stops reading (it answers as soon as the limit is passed).
    auto chunked = [](RawConnection& c) {
        if (!c.send_all("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return false;
        const std::string chunk(65536, ' ');
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
        for (int i = 0; i < 33 && c.send_all(std::string(size_line) + chunk + "\r\n"); ++i) {}
        return true;
    };
    struct Case {
        const char* name;
        std::function<bool(RawConnection&)> send;
        int status;
        std::string body;  // empty: not checked
        std::uint64_t counted;
    };
    const Case cases[] = {
        // accepted; the unreachable upstream answers 502
        {"at the limit", with_length(2097152), 502, "", 1},
        {"one byte over", with_length(2097153), 413,
         "Failed to buffer the request body: length limit exceeded", 0},
        {"chunked, over", chunked, 413, "Failed to buffer the request body: length limit exceeded", 0},
    };
    LogCapture log("warn");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningServer s(test_config());
        RawConnection conn(s.port());
        ASSERT_TRUE(c.send(conn));
        auto r = conn.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r->body, c.body);
        }
        EXPECT_EQ(s.requests_processed(), c.counted);
    }
}

// What a web page can send without a preflight (a form, a beacon, a no-cors fetch: text/plain,
// form or multipart bodies) never reaches an upstream: a foreign Origin gets 403 before the
// body is read, and a body that is not declared JSON gets 415 on every route that takes one.
// Clients that send no Origin, and allowed pages, are served as before.
TEST(HttpServer, BrowserShapedPostsReachNoUpstream) {
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> origin;
        std::optional<std::string> content_type;
        std::string body;
        int status;
        std::string body_has;
        bool reaches_upstream;
    };
    const std::string json = R"({"model":"gpt-x","input":"x","prompt":"x","messages":[]})";
    const std::string form = "model=gpt-x&input=x";
    const std::string evil = "https://evil.example";
    const std::string forbidden =
        R"({"error":{"code":"ORIGIN_NOT_ALLOWED","message":"Origin https://evil.example )";
    const std::string unsupported = "Expected request with `Content-Type: application/json`";
    std::vector<Case> cases;
    for (const char* path : {"/v1/embeddings", "/v1/completions", "/v1/responses", "/v1/chat/completions"}) {
        cases.push_back({"text/plain from a foreign page", path, evil, "text/plain;charset=UTF-8", json, 403,
                         forbidden, false});
        cases.push_back({"form from a foreign page", path, evil, "application/x-www-form-urlencoded", form,
                         403, forbidden, false});
        cases.push_back(
            {"JSON from a foreign page", path, evil, "application/json", json, 403, forbidden, false});
        cases.push_back({"null origin", path, "null", "text/plain", json, 403, "ORIGIN_NOT_ALLOWED", false});
        cases.push_back({"text/plain without an origin", path, std::nullopt, "text/plain", json, 415,
                         unsupported, false});
        cases.push_back({"multipart without an origin", path, std::nullopt, "multipart/form-data; boundary=x",
                         json, 415, unsupported, false});
        cases.push_back({"no content type", path, std::nullopt, std::nullopt, json, 415, unsupported, false});
        cases.push_back({"text/plain from a loopback page", path, "http://localhost:5173", "text/plain", json,
                         415, unsupported, false});
        cases.push_back(
            {"JSON without an origin", path, std::nullopt, "application/json", json, 200, "", true});
        cases.push_back({"JSON from a loopback page", path, "http://127.0.0.1:3000", "application/json", json,
                         200, "", true});
    }
    // A POST anywhere else is refused the same way; a GET from the page is not a POST.
    cases.push_back({"POST to another route", "/health", evil, std::nullopt, "", 403, forbidden, false});
    cases.push_back({"GET from a foreign page", "/health", evil, std::nullopt, "", 200, "healthy", false});

    LogCapture log("warn");
    tollmark::testing::FakeUpstream up(answering(200, R"({"id":"x","object":"list","data":[]})"));
    auto cfg = test_config();
    cfg.server.upstream_url = up.url("/v1");
    cfg.upstreams.push_back(
        {.name = "keyed", .url = up.url("/v1"), .api_key = "sk-KEYED", .models = {"gpt-x"}});
    RunningServer s(cfg);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " to " + c.path);
        const std::size_t before = up.request_count();
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.origin) headers.emplace_back("Origin", *c.origin);
        if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
        RawConnection conn(s.port());
        std::string req = (c.path == "/health" && c.status == 200 ? "GET " : "POST ") + c.path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
        req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        ASSERT_TRUE(conn.send_all(req));
        auto r = conn.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
        if (c.status == 403) {
            EXPECT_EQ(r->header("content-type"), "application/json");
            EXPECT_EQ(r->header("access-control-allow-origin"), std::nullopt);
            // The body was not read: the connection ends after the answer.
            EXPECT_EQ(r->header("connection"), "close");
            conn.read_until([](const std::string&) { return false; }, std::chrono::seconds(5));
            EXPECT_TRUE(conn.eof());
        }
        EXPECT_EQ(up.request_count() - before, c.reaches_upstream ? 1u : 0u);
    }
    EXPECT_EQ(s.requests_processed(), 8u);  // the JSON ones
}

// A request whose framing cannot be read is refused and its connection closed: its body, read
// as the next request, could otherwise smuggle one past every check.
TEST(HttpServer, UnreadableFramingIs400AndEndsTheConnection) {
    const std::string smuggled = "GET /stats HTTP/1.1\r\nHost: localhost\r\n\r\n";
    auto post = [](const std::string& framing, const std::string& body) {
        return "POST /v1/embeddings HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
               framing + "\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string request;
    };
    const std::string chunk = "2f\r\n" + smuggled + "\r\n0\r\n\r\n";
    const Case cases[] = {
        {"unknown coding", post("Transfer-Encoding: xchunked\r\n", smuggled)},
        {"unknown coding, upper case", post("Transfer-Encoding: XCHUNKED\r\n", smuggled)},
        {"chunked not last", post("Transfer-Encoding: chunked, identity\r\n", chunk)},
        {"another coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n", chunk)},
        {"chunked twice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunk)},
        {"unknown coding and a length",
         post("Transfer-Encoding: xchunked\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
              smuggled)},
        {"length and chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunk)},
        {"chunked and a length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunk)},
        {"conflicting lengths", post("Content-Length: 5\r\nContent-Length: 6\r\n", smuggled)},
        {"length list that disagrees", post("Content-Length: 5, 6\r\n", smuggled)},
        {"bad chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\n" + smuggled)},
        {"chunk without its line end", post("Transfer-Encoding: chunked\r\n", "3\r\nabcX" + smuggled)},
    };
    LogCapture log("warn");
    tollmark::testing::FakeUpstream up(answering(200, R"({"object":"list","data":[]})"));
    auto cfg = test_config();
    cfg.server.upstream_url = up.url("/v1");
    RunningServer s(cfg);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(s.port());
        ASSERT_TRUE(conn.send_all(c.request));
        auto r = conn.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        // Nothing more: no answer to the smuggled request, and the connection ends.
        conn.read_until([](const std::string&) { return false; }, std::chrono::seconds(5));
        EXPECT_TRUE(conn.eof());
        EXPECT_EQ(conn.buffer(), "");
    }
    EXPECT_EQ(up.request_count(), 0u);
    EXPECT_EQ(s.requests_processed(), 0u);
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
        half.send_all(
            "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"mo");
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
    ASSERT_TRUE(c.send_all(
        "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto r1 = c.read_response();
    auto r2 = c.read_response();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r2->status, 200);
    EXPECT_NE(r2->body.find("\"object\":\"list\""), std::string::npos);
}

}  // namespace
