// The non-streaming remote operations: the normal remote route and the bypass route.
#include "answer/text.hpp"
#include "answer/usage.hpp"
#include "log/log.hpp"
#include "proxy/chat_ops.hpp"
#include "proxy/upstream_call.hpp"
#include "util/elapsed.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {

constexpr auto kTarget = "tollmark::server::remote";

// A whole answer from a remote upstream.
struct RemoteAnswer {
    http::ResponseHead head;
    std::string body;
};

// Why no answer came: the send failed (`send` says how) or its body could not be read.
struct RemoteFailure {
    Error error;
    // Empty when the client left or the body could not be read. remote_chat logs its connect
    // failure only when this is set.
    std::optional<SendFailure> send;
};

// Sends the request to the upstream the model selects and reads the answer whole; the record
// learns the answer's head and the tokens it reported.
net::awaitable<std::expected<RemoteAnswer, RemoteFailure>> fetch_remote(
    const Intake* in_ptr, const ChatCompletionRequest* request_ptr) {
    // Both pointers are used across the awaits below, so the caller has to keep the objects alive
    // until this finishes. remote_chat and bypass_chat await it directly with a request held in
    // their own frames.
    const Intake& in = *in_ptr;
    const ChatCompletionRequest& request = *request_ptr;
    const auto& sel = in.upstream();
    std::string body;
    write_chat_request(request, body);
    auto sent = co_await send_upstream(
        in.state->http_client, remote_request(sel.url + "/chat/completions", std::move(body), sel, in),
        Destination::remote(sel.url));
    if (!sent) {
        if (sent.error().client_gone)
            co_return std::unexpected(RemoteFailure{client_gone_error(), std::nullopt});
        // The message is built before the next line moves the failure out of `sent`.
        Error e = Error::upstream("Failed to call upstream: " + sent.error().error.display());
        co_return std::unexpected(RemoteFailure{std::move(e), std::move(sent.error())});
    }
    // Recorded before the body is read, so the status is kept even if that read fails.
    in.record->head(sent->head.status, sent->head.headers);
    auto read = co_await read_whole(&*sent);
    if (!read) {
        if (read.error().client_gone)
            co_return std::unexpected(RemoteFailure{client_gone_error(), std::nullopt});
        co_return std::unexpected(RemoteFailure{
            Error::upstream("Failed to read upstream response: " + read.error().error.display()),
            std::nullopt});
    }
    // An answer without usage that read_usage_strict accepts is still returned; the record then
    // gets no tokens here.
    if (const auto strict = read_usage_strict(*read)) in.record->set_tokens(*strict);
    // The status is not examined: an upstream's 429 or 500 is an answer like a 200 and is relayed,
    // while RemoteFailure means that no whole answer arrived.
    co_return RemoteAnswer{std::move(sent->head), std::move(*read)};
}

http::ServerResponse relay(RemoteAnswer answer, bool request_id) {
    http::ServerResponse res = relayed_head(answer.head, {.request_id = request_id});
    res.body = std::move(answer.body);
    return res;
}

}  // namespace

// Adds up text lengths only, without roles or JSON punctuation, which is why the log line marks it
// with a tilde. Messages of 5 and 7 bytes of text give 12.
std::size_t body_size_estimate(const std::vector<ChatMessage>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.content.text_length();
    return n;
}

net::awaitable<ChatResult> remote_chat(const Intake* in, ChatCompletionRequest request) {
    // Refers into the coroutine's own parameter, which fetch_remote only reads, so it stays valid
    // for the log lines after the await.
    const std::string& model = request.model;
    const auto start = std::chrono::steady_clock::now();
    auto answer = co_await fetch_remote(in, &request);
    if (!answer) {
        if (const auto& f = answer.error().send) {
            const auto& e = f->error;
            TM_ERROR(kTarget,
                     "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                     "timeout={}): {}",
                     model, f->elapsed, body_size_estimate(request.messages), e.connect, e.timeout,
                     error_chain(e));
        }
        co_return std::unexpected(std::move(answer.error().error));
    }
    TM_INFO(kTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", model, seconds_since(start),
            status_text(answer->head.status));
    // Comes after the log line, which still reads the head that is moved out here.
    co_return relay(std::move(*answer), true);
}

// Shares fetch_remote with remote_chat but writes no log line of its own and relays without the
// request id option.
net::awaitable<ChatResult> bypass_chat(const Intake* in, ChatCompletionRequest request) {
    auto answer = co_await fetch_remote(in, &request);
    if (!answer) co_return std::unexpected(std::move(answer.error().error));
    co_return relay(std::move(*answer), false);
}

}  // namespace tollmark
