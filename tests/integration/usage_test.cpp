// What a scripted mix of requests leaves in the usage ledger and in /metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"
#include "usage/report.hpp"

using namespace testing_support;
using tollmark::testing::Exchange;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;
using tollmark::testing::unused_port;
namespace fs = std::filesystem;

namespace {

const std::string kAnswer = R"({"id":"r","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})";

void answer(const RecordedRequest& req, Exchange& ex) {
    if (req.body.find(R"("stream":true)") == std::string::npos) {
        ex.respond(200, kAnswer);
        return;
    }
    ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
    ex.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n");
    ex.chunk(
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\ndata: [DONE]\n\n");
    ex.end_chunked();
}

std::string body(std::string_view model, std::string_view text, bool stream = false) {
    return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
           std::string(text) + R"("}])" + (stream ? R"(,"stream":true)" : "") + "}";
}

struct Scripted {
    FakeUpstream remote{answer};
    FakeUpstream local{answer};
    fs::path dir;
    std::string ledger;
    std::unique_ptr<RunningServer> server;

    Scripted() {
        dir = fs::temp_directory_path() / ("tollmark-usage-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        ledger = (dir / "usage.db").string();
        auto c = test_config();
        c.server.upstream_url = remote.url("/v1");
        c.llm.endpoint = local.url("/v1/chat/completions");
        c.upstreams.push_back({.name = "down",
                               .url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1",
                               .models = {"gpt-down"}});
        c.api_key_profiles.push_back({.name = "team", .key = "k-team", .chain = {}});
        c.usage.ledger_enabled = true;
        c.usage.ledger = ledger;
        server = std::make_unique<RunningServer>(c);
        const auto port = server->port();
        const std::string local_model = c.llm.model;
        auto post = [&](const std::string& b, std::vector<std::pair<std::string, std::string>> h = {}) {
            auto r = http_request(port, "POST", "/v1/chat/completions", b, std::move(h));
            EXPECT_TRUE(r);
            return r ? r->status : 0;
        };
        EXPECT_EQ(post(body("gpt-x", "hello"), {{"Authorization", "Bearer k-team"}}), 200);  // remote
        EXPECT_EQ(post(body(local_model, "hello")), 200);                                    // local
        EXPECT_EQ(post(body("gpt-x", "list the files")), 200);                               // fast-local
        EXPECT_EQ(post(body("gpt-x", "hello", true)), 200);                                  // remote stream
        EXPECT_EQ(post(body("gpt-x", "hello"), {{"x-tollmark-bypass", "true"}}), 200);       // bypass
        EXPECT_EQ(post(body("gpt-down", "hello")), 502);                                     // unreachable
        server->state().ledger->flush();
    }
    ~Scripted() {
        server.reset();
        fs::remove_all(dir);
    }
};

TEST(UsageLedger, EachAnsweredRequestIsOneRow) {
    Scripted s;
    auto report = tollmark::usage::read_report(s.ledger, 0, "route");
    ASSERT_TRUE(report) << report.error();
    std::map<std::string, std::uint64_t> by_route;
    for (const auto& l : report->lines) by_route[l.key] = l.requests;
    EXPECT_EQ(by_route, (std::map<std::string, std::uint64_t>{
                            {"bypass", 1}, {"fast-local", 1}, {"local", 1}, {"remote", 3}}));
    EXPECT_EQ(report->total.errors, 1u);
    EXPECT_EQ(report->total.prompt_tokens, 10u * 4 + 7);
    EXPECT_EQ(report->total.local_requests, 2u);

    auto by_upstream = tollmark::usage::read_report(s.ledger, 0, "upstream");
    ASSERT_TRUE(by_upstream);
    std::map<std::string, std::uint64_t> upstreams;
    for (const auto& l : by_upstream->lines) upstreams[l.key] = l.requests;
    EXPECT_EQ(upstreams, (std::map<std::string, std::uint64_t>{{"default", 3}, {"down", 1}, {"local", 2}}));
    auto by_profile = tollmark::usage::read_report(s.ledger, 0, "profile");
    ASSERT_TRUE(by_profile);
    ASSERT_EQ(by_profile->lines.size(), 2u);
    EXPECT_EQ(by_profile->lines[1].key, "team");
    EXPECT_EQ(by_profile->lines[1].requests, 1u);
}

TEST(UsageMetrics, ExpositionCountsTheScriptAndPassesPromtool) {
    Scripted s;
    auto r = http_request(s.server->port(), "GET", "/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& m = r->body;
    for (
        const char* line : {
            R"(tollmark_requests_total{endpoint="chat",route="remote",model="gpt-x",status="200"} 2)",
            R"(tollmark_requests_total{endpoint="chat",route="remote",model="gpt-down",status="502"} 1)",
            R"(tollmark_requests_total{endpoint="chat",route="fast-local",model="gpt-x",status="200"} 1)",
            R"(tollmark_tokens_total{endpoint="chat",route="remote",model="gpt-x",direction="prompt"} 17)",
            R"(tollmark_tokens_total{endpoint="chat",route="bypass",model="gpt-x",direction="completion"} 5)",
            R"(tollmark_request_duration_seconds_count{route="remote"} 3)",
            R"(tollmark_time_to_first_byte_seconds_count{route="remote"} 1)",
            R"(tollmark_upstream_errors_total{upstream="down",kind="upstream"} 1)",
            "tollmark_open_streams 0",
            "tollmark_ledger_rows_written_total 6",
            "tollmark_ledger_rows_dropped_total 0",
        }) {
        EXPECT_NE(m.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << m;
    }
    EXPECT_NE(m.find("process_resident_memory_bytes "), std::string::npos);

    // The real checker of the format.
    const fs::path file = s.dir / "metrics.txt";
    std::ofstream(file) << m;
    const std::string cmd = "promtool check metrics < '" + file.string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << out;
}

TEST(UsageApi, ParametersAreChecked) {
    Scripted s;
    struct Case {
        std::string target;
        int status;
        std::string starts;
    };
    const Case cases[] = {
        {"/api/usage/summary", 200, R"({"data":{"periods":{"30d":{)"},
        {"/api/usage/series?bucket=hour&by=route&metric=requests&since=24h", 200,
         R"({"data":{"bucket":"hour","by":"route",)"},
        {"/api/usage/recent?limit=2", 200, R"({"data":{"rows":[{)"},
        {"/api/usage/summary?since=yesterday", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: bad parameter `since`: expected 24h, 7d, 30d or a date such as 2026-12-01"}})"},
        {"/api/usage/series?bucket=week", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: bad parameter `bucket`)"},
        {"/api/usage/series?by=colour", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: bad parameter `by`)"},
        {"/api/usage/series?metric=cost", 200, R"({"data":{"bucket":"day","by":"model","metric":"cost",)"},
        {"/api/usage/series?metric=money", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: bad parameter `metric`: expected requests, tokens, cost or saved"}})"},
        {"/api/usage/budgets", 200, R"({"budgets":[],"now_ms":)"},
        {"/api/usage/budgets?period=day", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: bad parameter `period`: not a parameter of this endpoint"}})"},
        {"/api/usage/series?bucket=hour&since=90d", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: bad parameter `since`: too long)"},
        {"/api/usage/recent?limit=0", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: bad parameter `limit`)"},
        {"/api/usage/recent?limt=5", 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: bad parameter `limt`: not a parameter of this endpoint"}})"},
        {"/api/usage/other", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = http_request(s.server->port(), "GET", c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_TRUE(r->body.starts_with(c.starts)) << r->body;
    }
}

// A clock stepped back leaves rows dated ahead of now; a span may start after now. Every
// document still gets its answer.
TEST(UsageApi, RowsDatedInTheFutureAndLaterSpansAreAnswered) {
    Scripted s;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    tollmark::usage::Row ahead;
    ahead.time_ms = now + 3 * 86'400'000LL;
    ahead.route = "remote";
    ahead.requested_model = ahead.answering_model = "from-the-future";
    ahead.upstream = "default";
    ahead.status = 200;
    ahead.total_ms = 5;
    ASSERT_TRUE(s.server->state().ledger->record(ahead));
    s.server->state().ledger->flush();
    const std::time_t later = static_cast<std::time_t>(now / 1000 + 2 * 86'400);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&later));
    struct Case {
        std::string target;
        std::string has;
    };
    const Case cases[] = {
        {std::string("/api/usage/series?bucket=hour&by=model&since=") + date, R"("series":[],"x":[]})"},
        {std::string("/api/usage/series?bucket=day&by=model&since=") + date, R"("series":[],"x":[]})"},
        {"/api/usage/series?bucket=hour&by=model&since=24h", R"({"key":"gpt-x","values":[)"},
        {std::string("/api/usage/summary?since=") + date,
         R"("routes":[{"completion_tokens":0,"errors":0,"key":"remote","local_requests":0,"local_share":0.0000,"prompt_tokens":0,"requests":1,)"},
        {"/api/usage/recent?limit=1", R"("model":"from-the-future")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = http_request(s.server->port(), "GET", c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_NE(r->body.find(c.has), std::string::npos) << r->body;
        EXPECT_EQ(r->body.find("from-the-future") != std::string::npos,
                  c.target.find("recent") != std::string::npos)
            << r->body;
    }
}

// Statuses outside HTTP's range, from a broken upstream, share one label.
TEST(UsageMetrics, StatusesOutsideTheHttpRangeShareOneLabel) {
    FakeUpstream odd([](const RecordedRequest& req, Exchange& ex) {
        const std::string status = req.body.substr(req.body.find("status-") + 7, 3);
        ex.write("HTTP/1.1 " + status + " Odd\r\ncontent-type: application/json\r\ncontent-length: " +
                 std::to_string(kAnswer.size()) + "\r\n\r\n" + kAnswer);
    });
    auto c = test_config();
    c.server.upstream_url = odd.url("/v1");
    RunningServer server(c);
    for (const char* status : {"600", "777", "999", "418"}) {
        auto r = http_request(server.port(), "POST", "/v1/chat/completions",
                              body("gpt-x", std::string("status-") + status));
        ASSERT_TRUE(r);
    }
    auto m = http_request(server.port(), "GET", "/metrics");
    ASSERT_TRUE(m);
    EXPECT_NE(
        m->body.find(
            R"(tollmark_requests_total{endpoint="chat",route="remote",model="gpt-x",status="other"} 3)"),
        std::string::npos)
        << m->body;
    EXPECT_NE(m->body.find(R"(model="gpt-x",status="418"} 1)"), std::string::npos);
    for (const char* status : {"600", "777", "999"}) {
        EXPECT_EQ(m->body.find(std::string("status=\"") + status), std::string::npos) << status;
    }
}

TEST(UsageApi, LedgerOff) {
    RunningServer off(test_config());
    auto r = http_request(off.port(), "GET", "/api/usage/summary");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ledger":false})");
}

TEST(Dashboard, ServesItsPageAndFiles) {
    Scripted s;
    struct Case {
        std::string path;
        int status;
        std::optional<std::string> content_type;
        std::string body_has;
    };
    const Case cases[] = {
        {"/dashboard", 200, "text/html; charset=utf-8", "<script src=\"/dashboard/app.js\"></script>"},
        {"/dashboard/app.js", 200, std::nullopt, ""},
        {"/dashboard/uPlot.min.js", 200, std::nullopt, ""},
        {"/dashboard/app.css", 200, std::nullopt, ""},
        {"/dashboard/secret", 404, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = http_request(s.server->port(), "GET", c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.content_type) {
            EXPECT_EQ(r->header("content-type"), c.content_type);
        }
        if (c.status == 200) {
            EXPECT_FALSE(r->body.empty());
        }
        EXPECT_NE(r->body.find(c.body_has), std::string::npos);
    }
}

}  // namespace
