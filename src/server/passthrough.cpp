#include "server/passthrough.hpp"

#include <simdjson.h>

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "answer/text.hpp"
#include "answer/usage.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "server/endpoints.hpp"
#include "server/operations.hpp"
#include "server/probe.hpp"
#include "server/responses_route.hpp"
#include "server/tap.hpp"
#include "server/thread_parser.hpp"
#include "util/ascii.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {
constexpr auto kTarget = "tollmark::server::passthrough";

http::ServerResponse error_response(const Error& e) {
    return http::ServerResponse::json(static_cast<unsigned>(e.status()), e.body_json());
}

// The body's top-level "model", or why there is none. The whole body is checked to be JSON.
std::expected<std::string, std::string> body_model(std::string_view body) {
    thread_local simdjson::dom::parser parser;
    const ReleaseLargeBuffers release(parser);
    simdjson::dom::element doc;
    if (parser.parse(body.data(), body.size(), true).get(doc) != simdjson::SUCCESS) {
        return std::unexpected("the body is not JSON");
    }
    simdjson::dom::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS)
        return std::unexpected("the body has no string `model`");
    // Routing and the ledger go by the model read here; an upstream that reads another one of
    // several (most take the last) would answer for a model nobody chose. Keys are compared
    // unescaped, as the upstream reads them.
    std::optional<std::string_view> model;
    bool string_model = false;
    for (auto field : root) {
        if (field.key != "model") continue;
        if (model) return std::unexpected("duplicate field `model`");
        std::string_view text;
        string_model = field.value.get_string().get(text) == simdjson::SUCCESS;
        model = text;
    }
    if (!model || !string_model) return std::unexpected("the body has no string `model`");
    return std::string(*model);
}

bool is_event_stream(const std::vector<http::Header>& headers) {
    for (const auto& h : headers) {
        if (!ascii::iequals(h.name, "content-type")) continue;
        const std::string_view v = h.value;
        const std::string_view media = v.substr(0, v.find(';'));
        return ascii::iequals(media.substr(0, std::min(media.size(), std::size_t{17})),
                              "text/event-stream") &&
               (media.size() == 17 || media[17] == ' ' || media[17] == '\t');
    }
    return false;
}

// Only the exact word "true", in any ASCII case, as for chat completions.
bool bypass_requested(const std::optional<std::string_view>& v) {
    return v && v->size() == 4 && ascii::iequals(*v, "true");
}

void log_responses_routing(const ResponsesPlan& plan, bool fast_local, std::size_t body_bytes) {
    if (!plan.classification) {
        TM_DEBUG(kTarget, "Fast routing (responses): no user input item to classify, remote");
        return;
    }
    const auto& c = *plan.classification;
    if (fast_local) {
        TM_INFO(kTarget, "Fast routing (responses): intent={} conf={:.2f} \u2192 local LLM",
                intent_name(c.intent), c.confidence);
    } else if (plan.over_local_budget) {
        // A responses body is never cut: the whole of it has to fit.
        TM_DEBUG(kTarget,
                 "Fast routing (responses): intent={} conf={:.2f} \u2014 stays remote: body {} B exceeds the "
                 "local "
                 "allowance of {} B",
                 intent_name(c.intent), c.confidence, body_bytes, plan.allowance);
    } else if (plan.fast_local) {
        TM_DEBUG(kTarget, "Fast routing (responses): no plainly written top-level model to replace, remote");
    }
}

}  // namespace

std::string local_base_url(std::string_view endpoint) {
    constexpr std::string_view kSuffix = "/chat/completions";
    if (endpoint.ends_with(kSuffix)) endpoint.remove_suffix(kSuffix.size());
    return std::string(endpoint);
}

http::ServerResponse model_lookup(const Config& config, std::string_view path) {
    constexpr std::string_view kPrefix = "/v1/models/";
    // Ids may hold characters a client escapes in a path ("org/model" as "org%2Fmodel").
    const std::string id = ops::percent_decode(path.substr(kPrefix.size()), false);
    if (auto body = build_model_object(config, id)) return http::ServerResponse::json(200, std::move(*body));
    std::string body = R"({"error":{"code":"MODEL_NOT_FOUND","message":)";
    json::append_string(body, "Model not found: " + id);
    body.append("}}");
    return http::ServerResponse::json(404, std::move(body));
}

net::awaitable<http::ServerResponse> passthrough_handler(std::shared_ptr<AppState> state,
                                                         http::ServerRequest req, std::string_view endpoint) {
    const Config& config = state->config;
    auto model = body_model(req.body);
    if (!model) {
        co_return error_response(Error::text(Error::Kind::InvalidRequest, std::move(model.error())));
    }
    if (model->size() > kMaxModelName) co_return model_name_too_long();

    ClientAuth authorization;
    if (auto h = req.header("authorization")) authorization = client_authorization_value(*h);
    {
        std::unique_lock lock(state->requests_processed->mutex);
        ++state->requests_processed->value;
    }
    const auto token = client_token(authorization);
    const auto profile = profile_name(config, token);
    const bool explicit_local = *model == config.llm.model;
    // "/embeddings" is recorded as "embeddings".
    auto record =
        std::make_shared<RequestRecord>(state->ledger, state->metrics, std::string(endpoint.substr(1)),
                                        *model, profile, req.body.size(), state->cut_by_drain);
    auto done = [&](http::ServerResponse res, std::optional<std::string> error = std::nullopt) {
        record->finish(res.status, res.body.size(), std::move(error));
        return res;
    };
    TM_INFO(kTarget, "Passthrough request: endpoint={} model={} local={}", endpoint, *model, explicit_local);

    // A responses request the local server may answer: its body with the local model.
    std::optional<std::string> fast_local_body;
    if (endpoint == "/responses" && config.llm.responses_endpoint && !explicit_local &&
        !bypass_requested(req.header("x-tollmark-bypass"))) {
        const ResponsesPlan plan = plan_responses_route(config, req.body);
        if (plan.fast_local) fast_local_body = with_model(req.body, config.llm.model);
        log_responses_routing(plan, fast_local_body.has_value(), req.body.size());
    }

    std::optional<UpstreamSelection> sel;
    auto remote_request = [&](const char* route) {
        sel = config.resolve_upstream(*model, token);
        record->route(route, *model, upstream_label(sel->name));
        http::OutgoingRequest o;
        o.url = sel->url + std::string(endpoint);
        auto auth = outgoing_auth(*sel, authorization);
        if (auth.authorization) o.headers.push_back({"authorization", std::move(*auth.authorization)});
        if (sel->user_agent) o.headers.push_back({"user-agent", *sel->user_agent});
        o.body = std::move(req.body);
        std::string().swap(req.body);
        return o;
    };
    // Whether the local server answers, and the model its figures are kept under.
    bool local = explicit_local;
    std::string label = *model;
    const auto start = std::chrono::steady_clock::now();
    std::expected<http::Response, HttpError> sent = std::unexpected(HttpError{});
    if (fast_local_body) {
        record->route("fast-local", config.llm.model, "local");
        http::OutgoingRequest out;
        out.url = *config.llm.responses_endpoint;
        out.body = std::move(*fast_local_body);
        // Never any credential: the local server gets the JSON content type only.
        sent = co_await state->http_client->send(std::move(out));
        if (sent && sent->head.status >= 200 && sent->head.status <= 299) {
            local = true;
            label = config.llm.model;
        } else {
            if (ops::client_gone(co_await net::this_coro::cancellation_state)) {
                co_return error_response(ops::client_gone_error());
            }
            // Nothing has reached the client yet: the remote upstream answers instead.
            if (sent) {
                TM_WARN(kTarget, "Fast routing (responses): local LLM answered {}, falling back to remote",
                        status_text(sent->head.status));
            } else {
                TM_WARN(kTarget,
                        "Fast routing (responses): local LLM unavailable ({}), falling back to remote",
                        sent.error().display());
            }
            sent = co_await state->http_client->send(remote_request("fallback"));
        }
    } else if (explicit_local) {
        record->route("local", *model, "local");
        http::OutgoingRequest out;
        out.url = endpoint == "/responses" && config.llm.responses_endpoint
                      ? *config.llm.responses_endpoint
                      : local_base_url(config.llm.endpoint) + std::string(endpoint);
        out.body = std::move(req.body);
        std::string().swap(req.body);
        sent = co_await state->http_client->send(std::move(out));
    } else {
        sent = co_await state->http_client->send(remote_request("remote"));
    }

    if (!sent) {
        if (ops::client_gone(co_await net::this_coro::cancellation_state)) {
            co_return error_response(ops::client_gone_error());
        }
        const auto& e = sent.error();
        TM_ERROR(
            kTarget,
            "Passthrough connect failed (endpoint={} model={} elapsed={:.1f}s connect={} timeout={}): {}",
            endpoint, *model, ops::seconds_since(start), e.connect, e.timeout, error_chain(e));
        if (local)
            co_return done(error_response(Error::upstream("Local LLM unavailable: " + e.display())),
                           "upstream");
        probe_upstream(co_await net::this_coro::executor, probe_address(sel->url));
        co_return done(error_response(Error::upstream("Failed to call upstream: " + e.display())),
                       "upstream");
    }
    const auto& head = sent->head;
    {
        std::unique_lock lock(state->stats->mutex);
        state->stats->value.record_endpoint(endpoint);
        if (!local) state->stats->value.record_rate_limits(*model, head.headers);
    }

    http::ServerResponse res;
    res.status = head.status;
    record->status(head.status);
    if (is_event_stream(head.headers)) {
        {
            std::unique_lock lock(state->stats->mutex);
            if (local) {
                state->stats->value.record_llm_stream(label, ops::as_view(profile));
            } else {
                state->stats->value.record_stream(*model, ops::as_view(profile));
            }
        }
        res.headers.push_back(
            {"content-type", ops::clean_header(head.headers, "content-type").value_or("text/event-stream")});
        res.headers.push_back({"cache-control", "no-cache"});
        res.headers.push_back({"x-accel-buffering", "no"});
        ops::copy_rate_limit_headers(head.headers, res.headers);
        ops::copy_content_encoding(head.headers, res.headers);
        sent->body.set_idle_timeout(saturating_seconds(state->config.server.stream_idle_timeout_secs));
        res.stream = std::make_unique<SseTapStream>(
            std::move(sent->body), state->stats, label, local, profile,
            SseTapOptions{.api_usage = true, .record = record, .metrics = state->metrics});
        co_return res;
    }

    auto body = co_await sent->body.read_all();
    if (!body) {
        if (ops::client_gone(co_await net::this_coro::cancellation_state)) {
            co_return error_response(ops::client_gone_error());
        }
        co_return done(
            error_response(Error::upstream("Failed to read upstream response: " + body.error().display())),
            "upstream");
    }
    // Counted like a chat completion: when the answer is JSON, with the tokens it reports
    // (embeddings report no completion tokens: 0).
    if (auto u = read_api_usage(*body)) {
        const std::uint64_t in = u->prompt_ok ? u->usage.prompt_tokens : 0;
        const std::uint64_t out_tokens = u->completion_ok ? u->usage.completion_tokens : 0;
        record->set_tokens(*u);
        std::unique_lock lock(state->stats->mutex);
        if (local) {
            state->stats->value.record_llm(label, ops::as_view(profile), in, out_tokens);
        } else {
            state->stats->value.record_remote(*model, ops::as_view(profile), in, out_tokens);
        }
    }
    TM_INFO(kTarget, "Passthrough complete (endpoint={} model={} elapsed={:.1f}s status={})", endpoint,
            *model, ops::seconds_since(start), status_text(head.status));
    res.headers.push_back(
        {"content-type", ops::clean_header(head.headers, "content-type").value_or("application/json")});
    ops::copy_rate_limit_headers(head.headers, res.headers);
    ops::copy_content_encoding(head.headers, res.headers);
    if (auto id = ops::clean_header(head.headers, "x-request-id"))
        res.headers.push_back({"x-tollmark-request-id", *id});
    res.body = std::move(*body);
    co_return done(std::move(res));
}

}  // namespace tollmark
