// The non-streaming local operation: the local LLM server answers.
#include "answer/text.hpp"
#include "answer/usage.hpp"
#include "log/log.hpp"
#include "proxy/chat_ops.hpp"
#include "proxy/upstream_call.hpp"
#include "util/elapsed.hpp"

namespace tollmark {

namespace {
constexpr auto kTarget = "tollmark::server::local";
}

// A coroutine: `request` is taken by value so it lives in the frame across each co_await, and
// `label` may refer into it, while the Intake is only pointed to and must outlive the call. The
// status is not checked here, so the caller has to look at it, and the record is left unfinished.
boost::asio::awaitable<ChatResult> local_chat(const Intake* in_ptr, ChatCompletionRequest request) {
    const Intake& in = *in_ptr;
    const std::string& label = request.model;
    const auto start = std::chrono::steady_clock::now();
    // Never any credential: the local server gets the JSON content type only.
    http::OutgoingRequest out;
    out.url = in.config().llm.endpoint;
    write_chat_request(request, out.body);

    auto sent = co_await send_upstream(in.state->http_client, std::move(out), Destination::local());
    if (!sent) {
        // A departed client is told apart first, so it is not logged as a failure of the local
        // server.
        if (sent.error().client_gone) co_return std::unexpected(client_gone_error());
        const auto& e = sent.error().error;
        TM_ERROR(kTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", label,
                 sent.error().elapsed, e.connect, e.timeout, error_chain(e));
        co_return std::unexpected(Error::upstream("Failed to call local LLM: " + e.display()));
    }
    // Noted before the body is read, so the record has the head even when that read fails.
    in.record->head(sent->head.status, sent->head.headers);
    auto body = co_await read_whole(&*sent);
    if (!body) {
        if (body.error().client_gone) co_return std::unexpected(client_gone_error());
        co_return std::unexpected(
            Error::upstream("Failed to read local LLM response: " + body.error().error.display()));
    }
    // Must precede the move of the body below; a body without readable usage just leaves the
    // tokens unset.
    if (auto usage = read_usage_strict(*body)) in.record->set_tokens(*usage);
    TM_INFO(kTarget, "Local LLM complete (model={} elapsed={:.1f}s)", label, seconds_since(start));
    http::ServerResponse res = relayed_head(sent->head, {.upstream_headers = false});
    res.body = std::move(*body);
    co_return res;
}

}  // namespace tollmark
