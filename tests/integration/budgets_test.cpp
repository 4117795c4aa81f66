// Money through the proxy: what each answer cost and what answering locally saved, in the
// ledger and /metrics; budgets that stop spending at their limit (refused, or kept local),
// per profile, under parallel requests, and across a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/harness.hpp"
#include "support/fake_upstream.hpp"
#include "util/usd.hpp"

using namespace testing_support;
using tollmark::BudgetAction;
using tollmark::BudgetConfig;
using tollmark::BudgetPeriod;
using tollmark::testing::Exchange;
using tollmark::testing::FakeHandler;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;
namespace fs = std::filesystem;

namespace {

const std::string kLocalModel = test_config().llm.model;

// Pico-dollars per token of a price in US dollars per million tokens.
constexpr std::uint64_t pico_per_token(double usd_per_mtok) {
    return static_cast<std::uint64_t>(usd_per_mtok * 1'000'000);
}

std::string chat(std::string_view model, std::string_view text, bool stream = false,
                 std::string_view extra = "") {
    return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
           std::string(text) + R"("}])" + (stream ? R"(,"stream":true)" : "") + std::string(extra) + "}";
}

bool has(const RecordedRequest& req, std::string_view s) { return req.body.find(s) != std::string::npos; }

// Usage as the endpoints report it: a chat or responses answer 1000 prompt tokens (400 of them
// read from the cache when the request says "cached") and 200 completion tokens, the local
// server 30 and 20; embeddings 8 prompt tokens; a Messages API answer 100 uncached input tokens,
// 400 read from the cache and 200 written to it, and 50 output tokens.
void answer(const RecordedRequest& req, Exchange& ex, bool local) {
    const bool cached = has(req, "cached");
    const std::string usage =
        local ? R"({"prompt_tokens":30,"completion_tokens":20})"
        : cached
            ? R"({"prompt_tokens":1000,"completion_tokens":200,"prompt_tokens_details":{"cached_tokens":400}})"
            : R"({"prompt_tokens":1000,"completion_tokens":200})";
    const bool stream = has(req, R"("stream":true)");
    auto sse = [&](const std::string& events) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        ex.chunk(events);
        ex.end_chunked();
    };
    if (req.target.ends_with("/embeddings")) {
        ex.respond(200, R"({"object":"list","data":[],"usage":{"prompt_tokens":8,"total_tokens":8}})");
    } else if (req.target.ends_with("/messages") && stream) {
        sse("event: message_start\ndata: "
            "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":100,"
            "\"cache_creation_input_tokens\":200,\"cache_read_input_tokens\":400,\"output_tokens\":1}}}\n\n"
            "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":50}}\n\n"
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    } else if (req.target.ends_with("/messages")) {
        ex.respond(200, R"({"type":"message","usage":{"input_tokens":100,"cache_creation_input_tokens":200,)"
                        R"("cache_read_input_tokens":400,"output_tokens":50}})");
    } else if (req.target.ends_with("/responses")) {
        ex.respond(200, cached
                            ? R"({"object":"response","usage":{"input_tokens":1000,)"
                              R"("input_tokens_details":{"cached_tokens":400},"output_tokens":200}})"
                            : R"({"object":"response","usage":{"input_tokens":1000,"output_tokens":200}})");
    } else if (stream) {
        sse("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: {\"choices\":[],\"usage\":" +
            usage + "}\n\ndata: [DONE]\n\n");
    } else {
        ex.respond(200, R"({"id":"r","choices":[],"usage":)" + usage + "}");
    }
}

// A ledger file of the test's own, removed with it.
class TempLedger {
public:
    explicit TempLedger(std::string_view name)
        : dir_(fs::temp_directory_path() /
               ("tollmark-budgets-" + std::to_string(::getpid()) + "-" + std::string(name))) {
        fs::remove_all(dir_);
    }
    ~TempLedger() { fs::remove_all(dir_); }
    std::string path() const { return (dir_ / "usage.db").string(); }

private:
    fs::path dir_;
};

// The remote upstream, the local server and a ledger; `config` prices gpt-x.
struct Fixture {
    FakeUpstream remote{[](const RecordedRequest& r, Exchange& ex) { answer(r, ex, false); }};
    FakeUpstream local{[](const RecordedRequest& r, Exchange& ex) { answer(r, ex, true); }};
    TempLedger ledger;

    explicit Fixture(std::string_view name) : ledger(name) {}

    // gpt-x at 10 $ in and 25 $ out per million tokens: a chat answer costs
    // 1000 * 10 + 200 * 25 = 15000 millionths of a dollar ($0.015).
    tollmark::Config config(std::vector<BudgetConfig> budgets = {}) const {
        auto c = test_config();
        c.server.upstream_url = remote.url("/v1");
        c.llm.endpoint = local.url("/v1/chat/completions");
        c.usage.ledger_enabled = true;
        c.usage.ledger = ledger.path();
        c.pricing.push_back({.model = "gpt-x", .input = 10, .output = 25});
        c.budgets = std::move(budgets);
        return c;
    }
};

// One ledger row, as the file holds it.
struct LedgerRow {
    std::string endpoint;
    std::string route;
    std::string requested_model;
    std::string upstream;
    std::optional<std::string> profile;
    int status = 0;
    std::optional<std::int64_t> prompt_tokens;
    std::optional<std::int64_t> cached_tokens;
    std::optional<std::int64_t> cost_pico;
    std::optional<std::int64_t> saved_pico;
    std::optional<std::string> error;
};

std::vector<LedgerRow> ledger_rows(const std::string& path) {
    std::vector<LedgerRow> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "SELECT endpoint, route, requested_model, upstream, profile, status, prompt_tokens, cached_tokens,"
        " cost_pico, saved_pico, error FROM requests ORDER BY id";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
        sqlite3_close(db);
        return out;
    }
    auto text = [&](int i) -> std::optional<std::string> {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    };
    auto integer = [&](int i) -> std::optional<std::int64_t> {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(st, i);
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
        out.push_back({.endpoint = *text(0),
                       .route = *text(1),
                       .requested_model = *text(2),
                       .upstream = *text(3),
                       .profile = text(4),
                       .status = sqlite3_column_int(st, 5),
                       .prompt_tokens = integer(6),
                       .cached_tokens = integer(7),
                       .cost_pico = integer(8),
                       .saved_pico = integer(9),
                       .error = text(10)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The value of the /metrics series `series` (name and labels, exactly), if it is there.
std::optional<std::string> metric(const RunningServer& s, std::string_view series) {
    auto r = http_request(s.port(), "GET", "/metrics");
    if (!r) return std::nullopt;
    const std::string line_start = "\n" + std::string(series) + " ";
    const auto at = r->body.find(line_start);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + line_start.size();
    return r->body.substr(from, r->body.find('\n', from) - from);
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utc(std::int64_t ms) {
    const std::time_t t = ms / 1000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// When the UTC day, or the UTC month, holding `ms` ends.
std::int64_t day_end(std::int64_t ms) { return (ms / 86'400'000 + 1) * 86'400'000; }
std::int64_t month_end(std::int64_t ms) {
    const std::time_t t = ms / 1000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    tm = std::tm{.tm_mday = 1, .tm_mon = tm.tm_mon + 1, .tm_year = tm.tm_year};
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000;
}

// Sends `n` chat requests one after the other; each must be answered.
void spend(const RunningServer& s, int n,
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    for (int i = 0; i < n; ++i) {
        auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat("gpt-x", "hello"), headers);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
    }
}

// A refusal: the error object in the shape of the endpoint's API, a message naming the limit,
// the period and when it renews, and a Retry-After until then.
struct Refusal {
    bool messages_api = false;
    std::string message_start;  // up to "it renews at "
    std::int64_t renews_ms = 0;
};

void expect_refusal(const RawResponse& r, const Refusal& want, std::int64_t sent_ms, std::int64_t got_ms) {
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.header("content-type"), "application/json");
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    ASSERT_EQ(parser.parse(r.body).get(doc), simdjson::SUCCESS) << r.body;
    std::string_view message;
    if (want.messages_api) {
        EXPECT_EQ(doc["type"].get_string().value_unsafe(), "error") << r.body;
        EXPECT_EQ(doc["error"]["type"].get_string().value_unsafe(), "rate_limit_error") << r.body;
        EXPECT_EQ(doc["error"]["message"].get_string().get(message), simdjson::SUCCESS) << r.body;
    } else {
        EXPECT_EQ(doc["error"]["type"].get_string().value_unsafe(), "insufficient_quota") << r.body;
        EXPECT_EQ(doc["error"]["code"].get_string().value_unsafe(), "budget_exceeded") << r.body;
        EXPECT_TRUE(doc["error"]["param"].is_null()) << r.body;
        EXPECT_EQ(doc["error"]["message"].get_string().get(message), simdjson::SUCCESS) << r.body;
    }
    EXPECT_EQ(message, want.message_start + utc(want.renews_ms));
    // Retry-After: whole seconds until the period renews, as seen between send and answer.
    const auto retry = r.header("retry-after");
    ASSERT_TRUE(retry);
    const std::int64_t secs = std::stoll(*retry);
    EXPECT_GT(secs, 0);
    EXPECT_LE(secs, (want.renews_ms - sent_ms + 999) / 1000);
    EXPECT_GE(secs, (want.renews_ms - got_ms + 999) / 1000);
}

// At a refusing budget's limit, no endpoint sends anything more: each answers 429 in its
// API's shape, and the ledger says why.
TEST(BudgetRefuse, AtTheLimitNothingMoreIsSent) {
    Fixture f("refuse");
    const auto config = f.config({{.limit_usd = 0.025, .period = BudgetPeriod::Day}});
    {
        RunningServer s(config);
        // $0.03: the first left $0.01, the second, a stream, went past the limit when it ended.
        spend(s, 1);
        auto streamed = http_request(s.port(), "POST", "/v1/chat/completions", chat("gpt-x", "hello", true));
        ASSERT_TRUE(streamed);
        ASSERT_EQ(streamed->status, 200);
        ASSERT_TRUE(wait_until([&] { return s.requests_finished() == 2; }));
        ASSERT_EQ(f.remote.request_count(), 2u);

        struct Request {
            const char* name;
            std::string path;
            std::string body;
            bool messages_api = false;
        };
        const Request requests[] = {
            {"chat", "/v1/chat/completions", chat("gpt-x", "hello")},
            {"chat stream", "/v1/chat/completions", chat("gpt-x", "hello", true)},
            {"embeddings", "/v1/embeddings", R"({"model":"gpt-x","input":"hi"})"},
            {"responses stream", "/v1/responses", R"({"model":"gpt-x","input":"hi","stream":true})"},
            {"messages", "/v1/messages",
             R"({"model":"gpt-x","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})", true},
        };
        for (const auto& q : requests) {
            SCOPED_TRACE(q.name);
            const auto sent = now_ms();
            auto r = http_request(s.port(), "POST", q.path, q.body);
            ASSERT_TRUE(r);
            expect_refusal(*r,
                           {.messages_api = q.messages_api,
                            .message_start = "The daily budget of $0.025 for all requests is spent ($0.03 "
                                             "so far); it renews at ",
                            .renews_ms = day_end(sent)},
                           sent, now_ms());
        }
        EXPECT_EQ(f.remote.request_count(), 2u);
        EXPECT_EQ(f.local.request_count(), 0u);

        // The gauges say where the budget stands, the counters what was spent; a refusal is no
        // upstream error.
        EXPECT_EQ(metric(s, R"(tollmark_budget_limit_usd{profile="",period="day"})"), "0.025");
        EXPECT_EQ(metric(s, R"(tollmark_budget_spent_usd{profile="",period="day"})"), "0.03");
        EXPECT_EQ(metric(s, R"(tollmark_budget_reserved_usd{profile="",period="day"})"), "0.00");
        EXPECT_EQ(metric(s, R"(tollmark_cost_usd_total{endpoint="chat",route="remote",model="gpt-x"})"),
                  "0.03");
        EXPECT_EQ(
            metric(s,
                   R"(tollmark_requests_total{endpoint="chat",route="remote",model="gpt-x",status="429"})"),
            "2");
        auto m = http_request(s.port(), "GET", "/metrics");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->body.find("budget_exceeded"), std::string::npos);
        s.state().ledger->flush();
    }
    const auto rows = ledger_rows(f.ledger.path());
    ASSERT_EQ(rows.size(), 7u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(rows[i].status, 200);
        EXPECT_EQ(rows[i].error, std::nullopt);
    }
    const char* endpoints[] = {"chat", "chat", "embeddings", "responses", "messages"};
    for (std::size_t i = 2; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].endpoint, endpoints[i - 2]);
        EXPECT_EQ(rows[i].status, 429);
        EXPECT_EQ(rows[i].error, "budget_exceeded");
        // Counted under the upstream it was kept from, like any other request for it.
        EXPECT_EQ(rows[i].upstream, "default");
        EXPECT_EQ(rows[i].prompt_tokens, std::nullopt);
        EXPECT_EQ(rows[i].cost_pico.value_or(0), 0);
    }
}

// At a budget's limit with `action: local`, requests go to the local server instead, each
// recorded as answered locally (with what that saved); one too big for the local model is
// refused, and nothing goes to the remote upstream.
TEST(BudgetLocal, AtTheLimitRequestsGoLocal) {
    Fixture f("local");
    const auto config = f.config({{.limit_usd = 0.025, .action = BudgetAction::Local}});
    const std::string kRemoteKind = "Design a rate limiter for our API and explain it";
    const std::string too_big(20000, 'x');  // over the local allowance of 8192 * 3/4 bytes
    {
        RunningServer s(config);
        spend(s, 2);
        ASSERT_EQ(f.remote.request_count(), 2u);

        struct Request {
            const char* name;
            std::string path;
            std::string body;
            std::string local_target;  // empty: refused
        };
        const Request requests[] = {
            {"chat", "/v1/chat/completions", chat("gpt-x", kRemoteKind), "/v1/chat/completions"},
            {"chat stream", "/v1/chat/completions", chat("gpt-x", kRemoteKind, true), "/v1/chat/completions"},
            {"embeddings", "/v1/embeddings", R"({"model":"gpt-x","input":"hi"})", "/v1/embeddings"},
            {"chat too big", "/v1/chat/completions", chat("gpt-x", too_big), ""},
            {"embeddings too big", "/v1/embeddings", R"({"model":"gpt-x","input":")" + too_big + R"("})", ""},
        };
        for (const auto& q : requests) {
            SCOPED_TRACE(q.name);
            const std::size_t before = f.local.request_count();
            const auto sent = now_ms();
            auto r = http_request(s.port(), "POST", q.path, q.body);
            ASSERT_TRUE(r);
            if (q.local_target.empty()) {
                expect_refusal(
                    *r,
                    {.message_start = "The daily budget of $0.025 for all requests is spent ($0.03 "
                                      "so far); it renews at ",
                     .renews_ms = day_end(sent)},
                    sent, now_ms());
                EXPECT_EQ(f.local.request_count(), before);
                continue;
            }
            EXPECT_EQ(r->status, 200) << r->body;
            ASSERT_EQ(f.local.request_count(), before + 1);
            const auto got = f.local.requests()[before];
            EXPECT_EQ(got.target, q.local_target);
            EXPECT_NE(got.body.find(R"("model":")" + kLocalModel + "\""), std::string::npos) << got.body;
        }
        EXPECT_EQ(f.remote.request_count(), 2u);
        ASSERT_TRUE(wait_until([&] { return s.requests_finished() == 7; }));
        s.state().ledger->flush();
    }
    const auto rows = ledger_rows(f.ledger.path());
    ASSERT_EQ(rows.size(), 7u);
    // The local server's 30 + 20 chat tokens at gpt-x's price; its embeddings answer's 8.
    const std::int64_t chat_saved = 30 * pico_per_token(10) + 20 * pico_per_token(25);
    const std::int64_t saved[] = {chat_saved, chat_saved, 8 * pico_per_token(10)};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[2 + i].route, "fast-local");
        EXPECT_EQ(rows[2 + i].upstream, "local");
        EXPECT_EQ(rows[2 + i].status, 200);
        EXPECT_EQ(rows[2 + i].cost_pico, 0);
        EXPECT_EQ(rows[2 + i].saved_pico, saved[i]);
    }
    for (std::size_t i = 5; i < 7; ++i) EXPECT_EQ(rows[i].error, "budget_exceeded");
}

// Kept local by a budget, a request whose local answer fails is not sent to the remote
// upstream as a fallback: that would spend past the limit.
TEST(BudgetLocal, NoFallbackToTheRemoteUpstream) {
    FakeUpstream remote([](const RecordedRequest& r, Exchange& ex) { answer(r, ex, false); });
    auto config = test_config();  // the local server refuses connections
    config.server.upstream_url = remote.url("/v1");
    config.pricing.push_back({.model = "gpt-x", .input = 10, .output = 25});
    config.budgets.push_back({.limit_usd = 0.025, .action = BudgetAction::Local});
    RunningServer s(config);
    spend(s, 2);
    const std::pair<std::string, std::string> requests[] = {
        {"/v1/chat/completions", chat("gpt-x", "Design a rate limiter for our API")},
        {"/v1/chat/completions", chat("gpt-x", "Design a rate limiter for our API", true)},
        {"/v1/chat/completions", chat("gpt-x", "list the files")},
        {"/v1/embeddings", R"({"model":"gpt-x","input":"hi"})"},
    };
    for (const auto& [path, body] : requests) {
        SCOPED_TRACE(body);
        auto r = http_request(s.port(), "POST", path, body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502) << r->body;
    }
    EXPECT_EQ(remote.request_count(), 2u);
}

// Parallel requests are let through while what was spent and what those in flight reserved
// stay below the limit: held at the upstream, three of six get through a limit of two and a
// half estimates, and the spend overshoots it by less than one.
TEST(BudgetRefuse, ParallelRequestsOvershootByAtMostOneEstimate) {
    const std::string body = chat("gpt-x", "hello", false, R"(,"max_tokens":10)");
    // The estimate: the body's bytes / 4 as input and max_tokens as output, at 1000 $ per
    // million tokens either way. The upstream reports exactly that, so each costs its estimate.
    const std::uint64_t tokens = body.size() / 4 + 10;
    const std::uint64_t estimate = tokens * pico_per_token(1000);
    std::atomic<bool> release{false};
    FakeUpstream remote([&](const RecordedRequest&, Exchange& ex) {
        for (int i = 0; i < 2000 && !release; ++i)
            if (!ex.pause(std::chrono::milliseconds(5))) return;
        ex.respond(200, R"({"choices":[],"usage":{"prompt_tokens":)" + std::to_string(body.size() / 4) +
                            R"(,"completion_tokens":10}})");
    });
    auto c = test_config();
    c.server.upstream_url = remote.url("/v1");
    c.pricing.push_back({.model = "gpt-x", .input = 1000, .output = 1000});
    const double limit_usd = static_cast<double>(tokens) * 0.0025;  // 2.5 estimates
    c.budgets.push_back({.limit_usd = limit_usd});
    RunningServer s(c);

    std::atomic<int> refused{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back([&] {
            auto r = http_request(s.port(), "POST", "/v1/chat/completions", body);
            if (r && r->status == 429) ++refused;
            if (r && r->status == 200) ++answered;
        });
    }
    // Every request has been decided once three are held upstream and three refused.
    const bool decided = wait_until([&] { return remote.request_count() == 3 && refused == 3; });
    EXPECT_TRUE(decided) << remote.request_count() << " sent, " << refused << " refused";
    EXPECT_EQ(metric(s, R"(tollmark_budget_reserved_usd{profile="",period="day"})"),
              tollmark::usd::exact(3 * estimate));
    release = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(remote.request_count(), 3u);
    ASSERT_TRUE(wait_until([&] { return s.requests_finished() == 6; }));
    const auto limit = static_cast<std::uint64_t>(tokens) * 2'500'000'000ull;
    const std::uint64_t spent = 3 * estimate;
    EXPECT_EQ(metric(s, R"(tollmark_budget_spent_usd{profile="",period="day"})"),
              tollmark::usd::exact(spent));
    EXPECT_EQ(metric(s, R"(tollmark_budget_reserved_usd{profile="",period="day"})"), "0.00");
    EXPECT_GT(spent, limit);
    EXPECT_LE(spent - limit, estimate);
}

// A profile's budget holds that profile's requests only; a monthly one renews with the month.
TEST(BudgetRefuse, AProfilesBudgetAppliesToItsKeyOnly) {
    LogCapture log;
    Fixture f("profile");
    auto config = f.config({{.limit_usd = 0.025, .period = BudgetPeriod::Month, .profile = "team"}});
    config.api_key_profiles.push_back({.name = "team", .key = "k-team", .chain = {}});
    config.api_key_profiles.push_back({.name = "solo", .key = "k-solo", .chain = {}});
    RunningServer s(config);
    spend(s, 2, {{"Authorization", "Bearer k-team"}});

    const auto sent = now_ms();
    auto r = http_request(s.port(), "POST", "/v1/chat/completions", chat("gpt-x", "hello"),
                          {{"Authorization", "Bearer k-team"}});
    ASSERT_TRUE(r);
    expect_refusal(*r,
                   {.message_start = "The monthly budget of $0.025 for profile 'team' is spent ($0.03 so "
                                     "far); it renews at ",
                    .renews_ms = month_end(sent)},
                   sent, now_ms());
    EXPECT_EQ(f.remote.request_count(), 2u);

    spend(s, 1, {{"Authorization", "Bearer k-solo"}});
    spend(s, 1, {{"Authorization", "Bearer sk-someone-else"}});
    spend(s, 1);
    EXPECT_EQ(f.remote.request_count(), 5u);
    EXPECT_EQ(metric(s, R"(tollmark_budget_spent_usd{profile="team",period="month"})"), "0.03");
    EXPECT_EQ(metric(s, R"(tollmark_budget_limit_usd{profile="team",period="month"})"), "0.025");
    EXPECT_FALSE(log.contains("k-team"));
}

// The spend of the day and of the month is read from the ledger at start, for all requests and
// for each profile: a restart does not reset a budget.
TEST(BudgetRefuse, ARestartKeepsTheSpend) {
    Fixture f("restart");
    auto config = f.config(
        {{.limit_usd = 0.04}, {.limit_usd = 0.025, .period = BudgetPeriod::Month, .profile = "team"}});
    config.api_key_profiles.push_back({.name = "team", .key = "k-team", .chain = {}});
    const std::vector<std::pair<std::string, std::string>> team = {{"Authorization", "Bearer k-team"}};
    {
        RunningServer s(config);
        spend(s, 2, team);  // $0.03 of the team's $0.025 a month, and of the $0.04 a day for all
    }
    RunningServer again(config);
    EXPECT_EQ(metric(again, R"(tollmark_budget_spent_usd{profile="",period="day"})"), "0.03");
    EXPECT_EQ(metric(again, R"(tollmark_budget_spent_usd{profile="team",period="month"})"), "0.03");
    auto post = [&](const std::vector<std::pair<std::string, std::string>>& headers) {
        auto r = http_request(again.port(), "POST", "/v1/chat/completions", chat("gpt-x", "hello"), headers);
        return r ? r->status : 0;
    };
    EXPECT_EQ(post(team), 429);
    EXPECT_EQ(post({}), 200);  // $0.045 for all
    EXPECT_EQ(post({}), 429);
    EXPECT_EQ(f.remote.request_count(), 3u);
}

// What each answer cost at its upstream's price, and what an answer given locally saved at the
// price of the model the client named, row by row in the ledger and summed in /metrics.
TEST(Costs, EachRowIsPricedExactly) {
    Fixture f("costs");
    auto config = f.config();
    // gpt-x at 2.50 $ in, 1.25 $ cached and 10 $ out per million tokens; mystery-model unpriced.
    // claude-x at 3 $ in, 0.30 $ read from the cache, 3.75 $ written to it and 15 $ out.
    config.pricing = {
        {.model = "gpt-x", .input = 2.5, .output = 10, .cached_input = 1.25},
        {.model = "claude-x", .input = 3, .output = 15, .cached_input = 0.3, .cache_write = 3.75}};
    const std::uint64_t in = pico_per_token(2.5), cached = pico_per_token(1.25), out = pico_per_token(10);
    const auto messages = static_cast<std::int64_t>(100 * pico_per_token(3) + 400 * pico_per_token(0.3) +
                                                    200 * pico_per_token(3.75) + 50 * pico_per_token(15));
    const std::string messages_body =
        R"({"model":"claude-x","max_tokens":50,"messages":[{"role":"user","content":"hello"}])";
    // 1000 prompt and 200 completion tokens, 400 of the prompt's cached in the "cached" rows;
    // 30 and 20 from the local server.
    const auto whole = static_cast<std::int64_t>(1000 * in + 200 * out);
    const auto with_cache = static_cast<std::int64_t>(600 * in + 400 * cached + 200 * out);
    const auto local = static_cast<std::int64_t>(30 * in + 20 * out);
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::string route;
        std::optional<std::int64_t> cost;
        std::optional<std::int64_t> saved;
        std::int64_t cached_tokens;
    };
    const Case cases[] = {
        {"remote", "/v1/chat/completions", chat("gpt-x", "hello"), "remote", whole, 0, 0},
        {"remote, cached prompt", "/v1/chat/completions", chat("gpt-x", "hello cached"), "remote", with_cache,
         0, 400},
        {"remote stream, cached prompt", "/v1/chat/completions", chat("gpt-x", "hello cached", true),
         "remote", with_cache, 0, 400},
        {"bypass", "/v1/chat/completions", chat("gpt-x", "list the files"), "bypass", whole, 0, 0},
        {"fast-local", "/v1/chat/completions", chat("gpt-x", "list the files"), "fast-local", 0, local, 0},
        {"fast-local stream", "/v1/chat/completions", chat("gpt-x", "list the files", true), "fast-local", 0,
         local, 0},
        {"local model named", "/v1/chat/completions", chat(kLocalModel, "hello"), "local", 0, 0, 0},
        {"unpriced", "/v1/chat/completions", chat("mystery-model", "hello"), "remote", std::nullopt, 0, 0},
        {"unpriced, answered locally", "/v1/chat/completions", chat("mystery-model", "list the files"),
         "fast-local", 0, std::nullopt, 0},
        {"embeddings", "/v1/embeddings", R"({"model":"gpt-x","input":"hi"})", "remote",
         static_cast<std::int64_t>(8 * in), 0, 0},
        {"responses, cached prompt", "/v1/responses", R"({"model":"gpt-x","input":"hello cached"})", "remote",
         with_cache, 0, 400},
        {"messages, cache read and written", "/v1/messages", messages_body + "}", "remote", messages, 0, 400},
        {"messages stream", "/v1/messages", messages_body + R"(,"stream":true})", "remote", messages, 0, 400},
    };
    {
        RunningServer s(config);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::pair<std::string, std::string>> headers;
            if (c.route == "bypass") headers.emplace_back("x-tollmark-bypass", "true");
            auto r = http_request(s.port(), "POST", c.path, c.body, headers);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << r->body;
        }
        ASSERT_TRUE(wait_until([&] { return s.requests_finished() == std::size(cases); }));
        // The remote rows of gpt-x: 4.5 + 4 + 4 millidollars; the fast-local ones saved
        // 0.275 millidollars each.
        EXPECT_EQ(metric(s, R"(tollmark_cost_usd_total{endpoint="chat",route="remote",model="gpt-x"})"),
                  "0.0125");
        EXPECT_EQ(metric(s, R"(tollmark_saved_usd_total{endpoint="chat",route="fast-local",model="gpt-x"})"),
                  "0.00055");
        EXPECT_EQ(metric(s, R"(tollmark_cost_usd_total{endpoint="chat",route="fast-local",model="gpt-x"})"),
                  "0.00");
        s.state().ledger->flush();
    }
    const auto rows = ledger_rows(f.ledger.path());
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows[i].route, c.route);
        EXPECT_EQ(rows[i].cost_pico, c.cost);
        EXPECT_EQ(rows[i].saved_pico, c.saved);
        EXPECT_EQ(rows[i].cached_tokens.value_or(0), c.cached_tokens);
        EXPECT_EQ(rows[i].error, std::nullopt);
    }
}

}  // namespace
