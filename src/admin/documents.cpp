#include "admin/documents.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "accounting/metrics.hpp"
#include "http/client/client.hpp"
#include "json/writer.hpp"
#include "util/clock.hpp"
#include "util/percent.hpp"
#include "version.hpp"

namespace tollmark {

namespace {
void append_model(std::string& out, std::string_view id, std::string_view owner) {
    out.append(R"({"created":1700000000,"id":)");
    json::append_string(out, id);
    out.append(R"(,"object":"model","owned_by":)");
    json::append_string(out, owner);
    out.push_back('}');
}

void member_uint(json::ObjectWriter& w, std::string_view key, std::uint64_t v) {
    w.key(key);
    json::append_uint(w.out, v);
}
}  // namespace

std::string build_models_list(const Config& config) {
    std::string out = R"({"data":[)";
    std::unordered_set<std::string_view> seen;
    append_model(out, config.llm.model, "tollmark-local");
    seen.insert(config.llm.model);
    for (const auto& up : config.upstreams) {
        for (const auto& m : up.models) {
            if (!seen.insert(m).second) continue;
            out.push_back(',');
            append_model(out, m, up.name);
        }
    }
    out.append(R"(],"object":"list"})");
    return out;
}

std::optional<std::string> build_model_object(const Config& config, std::string_view id) {
    std::string out;
    if (id == config.llm.model) {
        append_model(out, id, "tollmark-local");
        return out;
    }
    for (const auto& up : config.upstreams) {
        for (const auto& m : up.models) {
            if (m != id) continue;
            append_model(out, m, up.name);
            return out;
        }
    }
    return std::nullopt;
}

const std::string& health_json() {
    static const std::string body =
        fmt::format(R"({{"service":"tollmark","status":"healthy","version":"{}"}})", kVersion);
    return body;
}

std::string build_stats_json(const Config& config, std::uint64_t requests_processed, const Stats& s) {
    std::string out;
    out.reserve(1024 + 256 * (s.per_model.size() + s.per_profile.size() + config.upstreams.size()));
    json::ObjectWriter top(out);

    top.key("image_pipeline_enabled");
    json::append_bool(out, config.image_pipeline.enabled);

    top.key("llm");
    {
        json::ObjectWriter w(out);
        member_uint(w, "input_tokens", s.llm_input_tokens);
        member_uint(w, "output_tokens", s.llm_output_tokens);
        member_uint(w, "requests", s.llm_requests);
        member_uint(w, "stream_input_tokens", s.llm_stream_input_tokens);
        member_uint(w, "stream_output_tokens", s.llm_stream_output_tokens);
        member_uint(w, "stream_requests", s.llm_stream_requests);
        member_uint(w, "total_tokens",
                    s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens +
                        s.llm_stream_output_tokens);
        w.end();
    }

    // Kept for readers of the document; nothing is counted here (the local server's figures
    // are under "llm").
    top.key("local");
    out += R"({"input_tokens_estimated":0,"requests":0})";

    // URLs are shown without any "user:password@" part: /stats never shows a credential.
    top.key("local_llm");
    json::append_string(out, http::redact_userinfo(config.llm.endpoint));

    // std::map keeps names in byte order, which is the order the document wants.
    top.key("per_endpoint");
    {
        json::ObjectWriter w(out);
        for (const auto& [name, n] : s.per_endpoint) {
            w.key(name);
            json::ObjectWriter ew(out);
            member_uint(ew, "requests", n);
            ew.end();
        }
        w.end();
    }

    top.key("per_model");
    {
        json::ObjectWriter w(out);
        for (const auto& [name, m] : s.per_model) {
            w.key(name);
            json::ObjectWriter mw(out);
            member_uint(mw, "input_tokens", m.input_tokens);
            member_uint(mw, "output_tokens", m.output_tokens);
            mw.key("rate_limits");
            {
                json::ObjectWriter rw(out);
                for (const auto& [h, v] : m.rate_limits) {
                    rw.key(h);
                    json::append_string(out, v);
                }
                rw.end();
            }
            member_uint(mw, "requests", m.requests);
            member_uint(mw, "stream_requests", m.stream_requests);
            member_uint(mw, "total_tokens", m.input_tokens + m.output_tokens);
            mw.end();
        }
        w.end();
    }

    top.key("per_profile");
    {
        json::ObjectWriter w(out);
        for (const auto& [name, p] : s.per_profile) {
            w.key(name);
            json::ObjectWriter pw(out);
            member_uint(pw, "input_tokens", p.input_tokens);
            member_uint(pw, "output_tokens", p.output_tokens);
            member_uint(pw, "requests", p.requests);
            member_uint(pw, "stream_requests", p.stream_requests);
            member_uint(pw, "total_tokens", p.input_tokens + p.output_tokens);
            pw.end();
        }
        w.end();
    }

    top.key("remote");
    {
        json::ObjectWriter w(out);
        const std::uint64_t total_in = s.remote_input_tokens + s.remote_stream_input_tokens;
        const std::uint64_t total_out = s.remote_output_tokens + s.remote_stream_output_tokens;
        member_uint(w, "bypass_requests", s.bypass_requests);
        member_uint(w, "input_tokens", s.remote_input_tokens);
        member_uint(w, "output_tokens", s.remote_output_tokens);
        member_uint(w, "requests", s.remote_requests);
        member_uint(w, "stream_input_tokens", s.remote_stream_input_tokens);
        member_uint(w, "stream_mid_errors", s.stream_mid_errors);
        member_uint(w, "stream_output_tokens", s.remote_stream_output_tokens);
        member_uint(w, "stream_requests", s.remote_stream_requests);
        member_uint(w, "total_input_tokens", total_in);
        member_uint(w, "total_output_tokens", total_out);
        member_uint(w, "total_tokens", total_in + total_out);
        w.end();
    }

    member_uint(top, "requests_processed", requests_processed);

    top.key("tool_execution_enabled");
    json::append_bool(out, config.tool_execution.enabled);

    top.key("upstream");
    json::append_string(out, http::redact_userinfo(config.server.upstream_url));

    top.key("upstreams");
    out.push_back('[');
    bool first = true;
    for (const auto& up : config.upstreams) {
        if (!first) out.push_back(',');
        first = false;
        json::ObjectWriter w(out);
        w.key("has_api_key");
        json::append_bool(out, up.api_key.has_value());
        w.key("models");
        out.push_back('[');
        for (std::size_t i = 0; i < up.models.size(); ++i) {
            if (i) out.push_back(',');
            json::append_string(out, up.models[i]);
        }
        out.push_back(']');
        w.key("name");
        json::append_string(out, up.name);
        w.key("url");
        json::append_string(out, http::redact_userinfo(up.url));
        w.key("user_agent");
        if (up.user_agent) {
            json::append_string(out, *up.user_agent);
        } else {
            out.append("null");
        }
        w.end();
    }
    out.push_back(']');
    top.end();
    return out;
}

http::ServerResponse model_lookup(const Config& config, std::string_view path) {
    constexpr std::string_view kPrefix = "/v1/models/";
    // Ids may hold characters a client escapes in a path ("org/model" as "org%2Fmodel").
    const std::string id = percent_decode(path.substr(kPrefix.size()), false);
    if (auto body = build_model_object(config, id)) return http::ServerResponse::json(200, std::move(*body));
    std::string body = R"({"error":{"code":"MODEL_NOT_FOUND","message":)";
    json::append_string(body, "Model not found: " + id);
    body.append("}}");
    return http::ServerResponse::json(404, std::move(body));
}

http::ServerResponse stats_page(const AppState& state) {
    return http::ServerResponse::json(
        200, build_stats_json(state.config, state.stats->requests_processed(), state.stats->snapshot()));
}

http::ServerResponse metrics_page(const AppState& state) {
    Metrics::LedgerCounts counts;
    if (state.ledger) counts = {state.ledger->written(), state.ledger->dropped()};
    http::ServerResponse res;
    res.status = 200;
    res.headers.push_back({"content-type", "text/plain; version=0.0.4; charset=utf-8"});
    res.body = state.metrics->exposition(counts);
    if (state.budgets) state.budgets->append_metrics(res.body, clock::wall_ms());
    return res;
}

}  // namespace tollmark
