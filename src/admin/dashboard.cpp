#include "admin/dashboard.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <map>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounting/budgets.hpp"
#include "admin/web_assets.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "usage/report.hpp"
#include "util/clock.hpp"
#include "util/percent.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {
constexpr auto kTarget = "tollmark::server::dashboard";

// What a read of the ledger gave: the document, or why there is none.
struct ReadOutcome {
    std::expected<std::string, std::string> doc;
    bool internal = false;  // a fault of ours rather than a ledger that cannot be read
};
using Query = std::move_only_function<std::expected<std::string, std::string>(usage::ReadConnection&)>;

// Runs `query` on the ledger's reader thread; the caller resumes on its own executor.
template <class Token>
auto async_read(usage::Ledger& ledger, Query query, Token&& token) {
    return net::async_initiate<Token, void(ReadOutcome)>(
        [&ledger](auto handler, Query q) {
            auto work = net::make_work_guard(net::get_associated_executor(handler));
            ledger.read([handler = std::move(handler), work = std::move(work),
                         q = std::move(q)](usage::ReadConnection* conn) mutable {
                ReadOutcome out;
                if (!conn) {
                    out.doc =
                        std::unexpected("the usage ledger's reader is stopped or has too many reads waiting");
                } else {
                    try {
                        out.doc = q(*conn);
                    } catch (const std::exception& e) {
                        out.doc = std::unexpected(std::string(e.what()));
                        out.internal = true;
                    }
                }
                auto ex = work.get_executor();
                net::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
                    std::move(handler)(std::move(out));
                });
                work.reset();
            });
        },
        token, std::move(query));
}

http::ServerResponse error_body(unsigned status, std::string_view code, std::string_view message) {
    std::string body = R"({"error":{"code":")";
    body.append(code);
    body.append(R"(","message":)");
    json::append_string(body, message);
    body.append("}}");
    return http::ServerResponse::json(status, std::move(body));
}

http::ServerResponse bad_parameter(std::string_view name, std::string_view why) {
    const Error e = Error::text(Error::Kind::InvalidRequest,
                                "bad parameter `" + std::string(name) + "`: " + std::string(why));
    return http::ServerResponse::json(400, e.body_json());
}

// name -> value; a name given twice keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        const auto amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        out[percent_decode(pair.substr(0, eq), true)] =
            eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    return out;
}

std::int64_t now_ms() { return clock::wall_ms(); }

}  // namespace

http::ServerResponse dashboard_file(std::string_view path) {
    for (const auto& a : web_assets()) {
        if (a.path != path) continue;
        http::ServerResponse res;
        res.status = 200;
        res.headers.push_back({"content-type", std::string(a.content_type) + "; charset=utf-8"});
        // Everything the page needs comes from here; nothing else may be loaded or run.
        res.headers.push_back(
            {"content-security-policy",
             "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
             "connect-src 'self'; frame-ancestors 'none'"});
        res.headers.push_back({"x-content-type-options", "nosniff"});
        res.headers.push_back({"cache-control", "no-cache"});
        res.body = std::string(a.body);
        return res;
    }
    return http::ServerResponse::empty(404);
}

namespace {

// The document the request asks for, as a query for the reader thread, or the 400 for a bad
// parameter. Checked on the request's thread: it reads nothing.
std::expected<Query, http::ServerResponse> plan_read(std::string_view path, std::string_view query) {
    const auto params = parse_query(query);
    struct Allowed {
        std::string_view endpoint;
        std::initializer_list<std::string_view> names;
    };
    static const Allowed kAllowed[] = {
        {"/api/usage/summary", {"since"}},
        {"/api/usage/series", {"since", "bucket", "by", "metric"}},
        {"/api/usage/recent", {"limit"}},
    };
    const Allowed* which = nullptr;
    for (const auto& a : kAllowed) {
        if (a.endpoint == path) which = &a;
    }
    if (!which) return std::unexpected(http::ServerResponse::empty(404));
    for (const auto& [name, value] : params) {
        if (std::ranges::find(which->names, name) == which->names.end()) {
            return std::unexpected(bad_parameter(name, "not a parameter of this endpoint"));
        }
    }
    auto get = [&](std::string_view name, std::string_view fallback) {
        auto it = params.find(std::string(name));
        return it == params.end() ? std::string(fallback) : it->second;
    };

    const std::int64_t now = now_ms();
    const bool series = path == "/api/usage/series";
    const std::string since_text =
        get("since", series && get("bucket", "day") == "hour" ? "24h" : (series ? "30d" : "7d"));
    const auto since = usage::parse_since(since_text, now);
    if (!since) {
        return std::unexpected(bad_parameter("since", "expected 24h, 7d, 30d or a date such as 2026-12-01"));
    }

    if (path == "/api/usage/summary") {
        return Query(
            [now, since = *since](usage::ReadConnection& db) { return usage::summary_json(db, now, since); });
    }
    if (series) {
        const std::string bucket = get("bucket", "day");
        const std::string by = get("by", "model");
        const std::string metric = get("metric", "tokens");
        if (bucket != "hour" && bucket != "day") {
            return std::unexpected(bad_parameter("bucket", "expected hour or day"));
        }
        if (std::ranges::find(usage::kSeriesBy, by) == std::end(usage::kSeriesBy)) {
            return std::unexpected(bad_parameter("by", "expected model, route, upstream or profile"));
        }
        if (std::ranges::find(usage::kSeriesMetrics, metric) == std::end(usage::kSeriesMetrics)) {
            return std::unexpected(bad_parameter("metric", "expected requests, tokens, cost or saved"));
        }
        const std::int64_t span_hours = (now - *since) / 3'600'000;
        if (bucket == "hour" ? span_hours > 24 * 31 : span_hours > 24 * 400) {
            return std::unexpected(bad_parameter("since", "too long a span for that bucket"));
        }
        return Query([=, since = *since](usage::ReadConnection& db) {
            return usage::series_json(db, now, since, bucket, by, metric);
        });
    }
    const std::string limit_text = get("limit", "50");
    unsigned limit = 0;
    auto [end, ec] = std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), limit);
    if (ec != std::errc{} || end != limit_text.data() + limit_text.size() || limit == 0 || limit > 1000) {
        return std::unexpected(bad_parameter("limit", "expected a number from 1 to 1000"));
    }
    return Query([limit](usage::ReadConnection& db) { return usage::recent_json(db, limit); });
}

// A ledger that cannot be read is said once a minute at most: every open dashboard asks three
// times every few seconds.
bool warn_now() {
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now = now_ms();
    std::int64_t prev = last.load();
    return now - prev >= 60'000 && last.compare_exchange_strong(prev, now);
}

// GET /api/usage/budgets: each budget against what its period has spent. Not a read of the
// ledger: budgets keep their figures in memory.
http::ServerResponse budgets_document(const AppState& state, std::string_view query) {
    if (!query.empty()) {
        const auto params = parse_query(query);
        if (!params.empty()) return bad_parameter(params.begin()->first, "not a parameter of this endpoint");
    }
    const std::int64_t now = now_ms();
    return http::ServerResponse::json(
        200, accounting::budgets_json(
                 state.budgets ? state.budgets->snapshot(now) : std::vector<accounting::BudgetState>{}, now));
}

}  // namespace

net::awaitable<http::ServerResponse> usage_api(std::shared_ptr<AppState> state, std::string path,
                                               std::string query) {
    try {
        if (path == "/api/usage/budgets") co_return budgets_document(*state, query);
        auto planned = plan_read(path, query);
        if (!planned) co_return std::move(planned.error());
        if (!state->ledger) co_return http::ServerResponse::json(200, R"({"ledger":false})");
        ReadOutcome out = co_await async_read(*state->ledger, std::move(*planned), net::use_awaitable);
        if (!out.doc) {
            if (out.internal) {
                TM_ERROR(kTarget, "Usage query {} failed: {}", path, out.doc.error());
                co_return error_body(500, "INTERNAL_ERROR", "Usage query failed: " + out.doc.error());
            }
            if (warn_now()) TM_WARN(kTarget, "Usage query {} failed: {}", path, out.doc.error());
            co_return error_body(503, "LEDGER_UNAVAILABLE", out.doc.error());
        }
        std::string body = R"({"data":)";
        body.append(*out.doc);
        body.append(R"(,"ledger":true})");
        co_return http::ServerResponse::json(200, std::move(body));
    } catch (const std::exception& e) {
        TM_ERROR(kTarget, "Usage query {} failed: {}", path, e.what());
        co_return error_body(500, "INTERNAL_ERROR", std::string("Usage query failed: ") + e.what());
    }
}

}  // namespace tollmark
