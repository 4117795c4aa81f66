#include "proxy/upstream_call.hpp"

#include <boost/asio/this_coro.hpp>

#include "proxy/headers.hpp"
#include "proxy/probe.hpp"
#include "util/ascii.hpp"
#include "util/elapsed.hpp"

namespace tollmark {

namespace net = boost::asio;

net::awaitable<std::expected<http::Response, SendFailure>> send_upstream(
    std::shared_ptr<http::HttpClient> client, http::OutgoingRequest out, Destination to) {
    const auto start = std::chrono::steady_clock::now();
    auto sent = co_await client->send(std::move(out));
    if (sent) co_return std::move(*sent);
    // (No co_await inside an initializer list: GCC 12 gets the frame wrong there.)
    const auto cs = co_await net::this_coro::cancellation_state;
    SendFailure f;
    f.error = std::move(sent.error());
    f.client_gone = client_gone(cs);
    f.elapsed = seconds_since(start);
    if (!f.client_gone && to.base_url) {
        const auto exec = co_await net::this_coro::executor;
        probe_upstream(exec, probe_address(*to.base_url));
    }
    co_return std::unexpected(std::move(f));
}

net::awaitable<std::expected<std::string, SendFailure>> read_whole(http::Response* answer) {
    const auto start = std::chrono::steady_clock::now();
    auto body = co_await answer->body.read_all();
    if (body) co_return std::move(*body);
    const auto cs = co_await net::this_coro::cancellation_state;
    SendFailure f;
    f.error = std::move(body.error());
    f.client_gone = client_gone(cs);
    f.elapsed = seconds_since(start);
    co_return std::unexpected(std::move(f));
}

http::OutgoingRequest remote_request(std::string url, std::string body, const UpstreamSelection& sel,
                                     const Intake& in) {
    http::OutgoingRequest out;
    out.url = std::move(url);
    out.body = std::move(body);
    out.headers.reserve(in.forward.size() + 3);
    if (sel.api == UpstreamApi::Anthropic && sel.api_key) {
        out.headers.push_back({"x-api-key", *sel.api_key});
    } else if (auto auth = outgoing_auth(sel, in.authorization); auth.authorization) {
        out.headers.push_back({"authorization", std::move(*auth.authorization)});
    }
    if (!sel.api_key && in.api_key) out.headers.push_back({"x-api-key", std::string(*in.api_key)});
    bool version = false;
    for (const auto& h : in.forward) {
        version = version || ascii::iequals(h.name, "anthropic-version");
        if (!sel.user_agent || !ascii::iequals(h.name, "user-agent")) out.headers.push_back(h);
    }
    if (sel.user_agent) out.headers.push_back({"user-agent", *sel.user_agent});
    if (!version && sel.anthropic_version)
        out.headers.push_back({"anthropic-version", *sel.anthropic_version});
    return out;
}

std::optional<std::string> clean_header(const std::vector<http::Header>& from, std::string_view name) {
    for (const auto& h : from) {
        if (!ascii::iequals(h.name, name)) continue;
        for (unsigned char c : h.value) {
            if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
        }
        return h.value;
    }
    return std::nullopt;
}

http::ServerResponse relayed_head(const http::ResponseHead& upstream, const HeadOptions& options) {
    http::ServerResponse res;
    res.status = upstream.status;
    std::optional<std::string> type;
    if (options.upstream_content_type) type = clean_header(upstream.headers, "content-type");
    res.headers.push_back({"content-type", type ? std::move(*type) : std::string(options.content_type)});
    if (options.stream) {
        res.headers.push_back({"cache-control", "no-cache"});
        res.headers.push_back({"x-accel-buffering", "no"});
    }
    if (options.upstream_headers) append_headers_for_client(upstream.headers, options.stream, res.headers);
    if (auto v = clean_header(upstream.headers, "content-encoding")) {
        res.headers.push_back({"content-encoding", std::move(*v)});
    }
    if (auto id = options.request_id ? clean_header(upstream.headers, "x-request-id") : std::nullopt) {
        res.headers.push_back({"x-tollmark-request-id", std::move(*id)});
    }
    return res;
}

http::ServerResponse error_response(const Error& e, Endpoint endpoint) {
    const auto status = static_cast<unsigned>(e.status());
    return http::ServerResponse::json(status,
                                      messages_api(endpoint) ? e.messages_body_json() : e.body_json());
}

}  // namespace tollmark
