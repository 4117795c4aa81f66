#include "server/dashboard.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include "json/writer.hpp"
#include "server/operations.hpp"
#include "server/web_assets.hpp"
#include "usage/report.hpp"

namespace tollmark {

namespace {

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
        out[ops::percent_decode(pair.substr(0, eq), true)] =
            eq == std::string_view::npos ? std::string() : ops::percent_decode(pair.substr(eq + 1), true);
    }
    return out;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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

http::ServerResponse usage_api(const AppState& state, std::string_view path, std::string_view query) {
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
    if (!which) return http::ServerResponse::empty(404);
    for (const auto& [name, value] : params) {
        if (std::ranges::find(which->names, name) == which->names.end()) {
            return bad_parameter(name, "not a parameter of this endpoint");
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
    if (!since) return bad_parameter("since", "expected 24h, 7d, 30d or a date such as 2026-12-01");

    if (!state.ledger) return http::ServerResponse::json(200, R"({"ledger":false})");
    const std::string& file = state.ledger->path();

    std::expected<std::string, std::string> doc;
    if (path == "/api/usage/summary") {
        doc = usage::summary_json(file, now, *since);
    } else if (series) {
        const std::string bucket = get("bucket", "day");
        const std::string by = get("by", "model");
        const std::string metric = get("metric", "tokens");
        if (bucket != "hour" && bucket != "day") return bad_parameter("bucket", "expected hour or day");
        if (std::ranges::find(usage::kSeriesBy, by) == std::end(usage::kSeriesBy)) {
            return bad_parameter("by", "expected model, route, upstream or profile");
        }
        if (metric != "tokens" && metric != "requests")
            return bad_parameter("metric", "expected tokens or requests");
        const std::int64_t span_hours = (now - *since) / 3'600'000;
        if (bucket == "hour" ? span_hours > 24 * 31 : span_hours > 24 * 400) {
            return bad_parameter("since", "too long a span for that bucket");
        }
        doc = usage::series_json(file, now, *since, bucket, by, metric);
    } else {
        const std::string limit_text = get("limit", "50");
        unsigned limit = 0;
        auto [end, ec] = std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), limit);
        if (ec != std::errc{} || end != limit_text.data() + limit_text.size() || limit == 0 || limit > 1000) {
            return bad_parameter("limit", "expected a number from 1 to 1000");
        }
        doc = usage::recent_json(file, limit);
    }
    if (!doc) {
        std::string body = R"({"error":{"code":"LEDGER_UNAVAILABLE","message":)";
        json::append_string(body, doc.error());
        body.append("}}");
        return http::ServerResponse::json(503, std::move(body));
    }
    std::string body = R"({"data":)";
    body.append(*doc);
    body.append(R"(,"ledger":true})");
    return http::ServerResponse::json(200, std::move(body));
}

}  // namespace tollmark
