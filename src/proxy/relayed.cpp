/*
 * Answers an inference request whose body is passed on rather than rebuilt, picking the local
 * server or a remote upstream from the body's model, the budget decision and a classification of
 * the user's message. The model is read first; take_in then yields the intake, whose record the
 * later steps share: the route is noted before a send, the head once an answer arrives, the tokens
 * after a whole read. A failed or non-2xx local answer can give way to a remote one, which needs
 * the client's body still untouched. An event stream goes back as a tap over the upstream's body;
 * other answers are read whole.
 */
#include "proxy/relayed.hpp"

#include <simdjson.h>

#include <boost/asio/this_coro.hpp>

#include "answer/text.hpp"
#include "answer/usage.hpp"
#include "log/log.hpp"
#include "proxy/intake.hpp"
#include "proxy/messages_plan.hpp"
#include "proxy/responses_plan.hpp"
#include "proxy/tap.hpp"
#include "proxy/thread_parser.hpp"
#include "proxy/upstream_call.hpp"
#include "util/ascii.hpp"
#include "util/elapsed.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {
constexpr auto kTarget = "tollmark::server::passthrough";

// The body's top-level "model", or why there is none. The whole body is checked to be JSON.
std::expected<std::string, std::string> body_model(std::string_view body) {
    // One parser per thread, reused between calls. The views below point into its buffers, so the
    // model is copied out before returning, and nothing here may suspend: another coroutine on
    // this thread could parse over them.
    thread_local simdjson::dom::parser parser;
    const ReleaseLargeBuffers release(parser);
    simdjson::dom::element doc;
    // The `true` lets simdjson copy the body into a padded buffer of its own, since the view
    // promises no spare bytes past its end.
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
    // Kept apart from `model`, which is set even for a value that is not a string. That way
    // {"model":1,"model":"a"} is reported as a duplicate, while {"model":1} alone falls through to
    // the missing-string error.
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

// The first content-type header decides; later ones are not looked at. Parameters are cut at the
// semicolon, then the first 17 characters, the length of "text/event-stream", are compared without
// regard to case. "text/event-stream; charset=utf-8" and a name followed by a space match, but
// "text/event-streams" does not, as its character 17 is an "s".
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

// `fast_local` says whether a rewritten body exists, `plan.fast_local` only whether the plan
// wanted one. They differ when with_model could not replace the model, which is the last case
// below. A classified request whose intent did not qualify logs nothing.
void log_local_routing(std::string_view api, const ResponsesPlan& plan, bool fast_local,
                       std::size_t body_bytes) {
    if (!plan.classification) {
        TM_DEBUG(kTarget, "Fast routing ({}): no user input item to classify, remote", api);
        return;
    }
    const auto& c = *plan.classification;
    if (fast_local) {
        TM_INFO(kTarget, "Fast routing ({}): intent={} conf={:.2f} \u2192 local LLM", api,
                intent_name(c.intent), c.confidence);
    } else if (plan.over_local_budget) {
        // A responses body is never cut: the whole of it has to fit.
        TM_DEBUG(kTarget,
                 "Fast routing ({}): intent={} conf={:.2f} \u2014 stays remote: body {} B exceeds the "
                 "local allowance of {} B",
                 api, intent_name(c.intent), c.confidence, body_bytes, plan.allowance);
    } else if (plan.fast_local) {
        TM_DEBUG(kTarget, "Fast routing ({}): no plainly written top-level model to replace, remote", api);
    }
}

}  // namespace

// "/v1/chat/completions" becomes "/v1", to which a caller appends another API's path. An endpoint
// that does not end in exactly this suffix comes back unchanged.
std::string local_base_url(std::string_view endpoint) {
    constexpr std::string_view kSuffix = "/chat/completions";
    if (endpoint.ends_with(kSuffix)) endpoint.remove_suffix(kSuffix.size());
    return std::string(endpoint);
}

std::optional<std::string> local_api_url(const LlmConfig& llm, Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::Responses: return llm.responses_endpoint;
        case Endpoint::Messages: return llm.messages_endpoint;
        case Endpoint::CountTokens:
            // Token counting has no setting of its own: its URL hangs off the messages endpoint,
            // and without that one the caller builds a URL from the base.
            if (llm.messages_endpoint) return *llm.messages_endpoint + "/count_tokens";
            return std::nullopt;
        default: return std::nullopt;
    }
}

net::awaitable<http::ServerResponse> relayed_endpoint_handler(std::shared_ptr<AppState> state,
                                                              http::ServerRequest req, Endpoint endpoint) {
    // The Messages API's errors keep that API's shape.
    auto error_response = [endpoint](const Error& e) { return tollmark::error_response(e, endpoint); };
    auto model = body_model(req.body);
    if (!model) {
        co_return error_response(Error::text(Error::Kind::InvalidRequest, std::move(model.error())));
    }
    // Checked ahead of take_in, so an overlong name never reaches the intake or its record.
    if (model->size() > kMaxModelName) co_return error_response(model_name_too_long_error());

    const std::string_view path = tollmark::path(endpoint);
    // `state` is moved away here; everything after this goes through in.state. `config` and
    // `record` are references obtained through `in`, which therefore has to stay alive for the
    // whole coroutine.
    Intake in = take_in(std::move(state), req, endpoint, *model, req.body.size());
    const Config& config = in.config();
    RequestRecord& record = *in.record;
    const bool explicit_local = *model == config.llm.model;
    // Closes the record with the size of the body held in `res`, so the body has to be in place
    // before this is called.
    auto done = [&](http::ServerResponse res, Failure failure = Failure::None) {
        record.finish(res.status, res.body.size(), failure);
        return res;
    };
    TM_INFO(kTarget, "Passthrough request: endpoint={} model={} local={}", path, *model, explicit_local);

    // The local server's own endpoint for this API, when it has one.
    const std::optional<std::string> local_url = local_api_url(config.llm, endpoint);
    // A responses or messages request the local server may answer: its body with the local
    // model.
    std::optional<std::string> fast_local_body;
    std::string fast_local_url =
        local_url ? *local_url : local_base_url(config.llm.endpoint) + std::string(path);
    // A budget at its limit keeps the request local when the whole body fits there, and
    // nothing then goes to a remote upstream.
    const bool budget_local = in.budget == accounting::BudgetDecision::Local;
    // A refusing budget lets through only what the local server answers (which costs nothing).
    const bool refused = in.budget == accounting::BudgetDecision::Refuse;
    if (budget_local) {
        // No classification is consulted here: size alone decides, and a body of exactly the
        // allowance still fits. with_model can also yield nothing, for instance when the key is
        // spelled with an escape, and that ends in the same refusal.
        if (req.body.size() <= local_allowance(config))
            fast_local_body = with_model(req.body, config.llm.model);
        if (!fast_local_body) co_return budget_refusal(in, endpoint);
    } else if ((endpoint == Endpoint::Responses || endpoint == Endpoint::Messages) && local_url &&
               !explicit_local && !bypass_requested(req)) {
        const ResponsesPlan plan = endpoint == Endpoint::Responses ? plan_responses(config, req.body)
                                                                   : plan_messages(config, req.body);
        if (plan.fast_local) fast_local_body = with_model(req.body, config.llm.model);
        log_local_routing(label(endpoint), plan, fast_local_body.has_value(), req.body.size());
    }
    // Under a refusing budget a fast local body is what lets the request pass this point.
    if (refused && !fast_local_body) co_return budget_refusal(in, endpoint);
    // The client's query string goes along (some clients mark API versions there).
    const std::string query = req.query.empty() ? std::string() : "?" + req.query;

    // Takes the client's body out of `req`, so it can serve one send only. The route is recorded
    // as soon as this is called, before the returned operation is awaited; on a fallback it is
    // recorded after the local route.
    auto remote = [&](Route route) {
        const auto& sel = in.upstream();
        record.route(route, *model, upstream_label(sel.name));
        std::string body = std::move(req.body);
        // A moved-from string has an unspecified value and may keep storage; the swap leaves
        // `req.body` empty for the rest of a possibly long wait.
        std::string().swap(req.body);
        return send_upstream(in.state->http_client,
                             remote_request(sel.url + std::string(path) + query, std::move(body), sel, in),
                             Destination::remote(sel.url));
    };
    // Never any credential to the local server: it gets the JSON content type only.
    auto local = [&](Route route, std::string url, std::string body) {
        // The record names the local model as the one answering, not the name the client sent.
        record.route(route, config.llm.model, "local");
        http::OutgoingRequest out;
        out.url = std::move(url);
        out.body = std::move(body);
        return send_upstream(in.state->http_client, std::move(out), Destination::local());
    };
    const auto start = std::chrono::steady_clock::now();
    // A placeholder: each branch below assigns `sent` before it is read.
    std::expected<http::Response, SendFailure> sent = std::unexpected(SendFailure{});
    if (fast_local_body) {
        sent = co_await local(Route::FastLocal, fast_local_url + query, std::move(*fast_local_body));
        // With a local or refusing budget the local result stands, good or bad, because a remote
        // retry would cost money. Otherwise a failed send or a status such as 404 or 500 leads to
        // the remote upstream. `req.body` is still whole at this point, since with_model built a
        // separate string.
        if (!budget_local && !refused && (!sent || sent->head.status < 200 || sent->head.status > 299)) {
            if (!sent && sent.error().client_gone) co_return error_response(client_gone_error());
            // Nothing has reached the client yet: the remote upstream answers instead.
            if (sent) {
                TM_WARN(kTarget, "Fast routing ({}): local LLM answered {}, falling back to remote",
                        label(endpoint), status_text(sent->head.status));
            } else {
                TM_WARN(kTarget, "Fast routing ({}): local LLM unavailable ({}), falling back to remote",
                        label(endpoint), sent.error().error.display());
            }
            sent = co_await remote(Route::Fallback);
        }
    } else if (explicit_local) {
        std::string url =
            (local_url ? *local_url : local_base_url(config.llm.endpoint) + std::string(path)) + query;
        std::string body = std::move(req.body);
        std::string().swap(req.body);
        sent = co_await local(Route::Local, std::move(url), std::move(body));
    } else {
        sent = co_await remote(Route::Remote);
    }

    if (!sent) {
        if (sent.error().client_gone) co_return error_response(client_gone_error());
        const auto& e = sent.error().error;
        TM_ERROR(
            kTarget,
            "Passthrough connect failed (endpoint={} model={} elapsed={:.1f}s connect={} timeout={}): {}",
            path, *model, seconds_since(start), e.connect, e.timeout, error_chain(e));
        // Asks the record rather than `explicit_local`: a fast-routed request can also end here,
        // and after a fallback the failure is the remote upstream's.
        const char* what = record.outcome().local() ? "Local LLM unavailable: " : "Failed to call upstream: ";
        co_return done(error_response(Error::upstream(what + e.display())), Failure::Upstream);
    }
    const auto& head = sent->head;
    record.head(head.status, head.headers);
    const std::string& label = record.outcome().answering_model;

    if (is_event_stream(head.headers)) {
        http::ServerResponse res = relayed_head(head, {.content_type = "text/event-stream",
                                                       .upstream_content_type = true,
                                                       .stream = true,
                                                       .upstream_headers = !record.outcome().local()});
        // Set before the body is moved into the tap. It limits silence between pieces, not the
        // total length of the stream.
        sent->body.set_idle_timeout(saturating_seconds(config.server.stream_idle_timeout_secs));
        // The stream is still to be read when this handler returns, so `done` is not called on
        // this path. The tap is handed the record and the metrics instead.
        res.stream = std::make_unique<SseTapStream>(
            std::move(sent->body), label,
            SseTapOptions{.format = messages_api(endpoint) ? UsageFormat::Messages : UsageFormat::Api,
                          .record = in.record,
                          .metrics = in.state->metrics});
        co_return res;
    }

    // read_whole works through a pointer to `sent`, which has to outlive the await; `head` also
    // refers into it and is used further down.
    auto body = co_await read_whole(&*sent);
    if (!body) {
        if (body.error().client_gone) co_return error_response(client_gone_error());
        co_return done(error_response(Error::upstream("Failed to read upstream response: " +
                                                      body.error().error.display())),
                       Failure::Upstream);
    }
    // Counted like a chat completion: when the answer is JSON, with the tokens it reports
    // (embeddings report no completion tokens: 0).
    if (auto u = messages_api(endpoint) ? read_messages_usage(*body) : read_api_usage(*body)) {
        record.set_tokens(*u);
    }
    TM_INFO(kTarget, "Passthrough complete (endpoint={} model={} elapsed={:.1f}s status={})", path, *model,
            seconds_since(start), status_text(head.status));
    http::ServerResponse res = relayed_head(
        head,
        {.upstream_content_type = true, .upstream_headers = !record.outcome().local(), .request_id = true});
    // The body goes in before `done`, which reads its size for the record.
    res.body = std::move(*body);
    co_return done(std::move(res));
}

}  // namespace tollmark
