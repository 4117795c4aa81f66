// The non-streaming local operation: the local LLM server answers.
#include <mutex>

#include "answer/usage.hpp"
#include "log/log.hpp"
#include "server/operations.hpp"

namespace tollmark {

namespace {
constexpr auto kTarget = "tollmark::server::local";
}

boost::asio::awaitable<ChatResult> local_llm_passthrough(ChatCompletionRequest request,
                                                         std::shared_ptr<AppState> state,
                                                         RequestRecord* record) {
    const std::string& label = request.model;
    const auto start = std::chrono::steady_clock::now();
    http::OutgoingRequest out;
    out.url = state->config.llm.endpoint;
    write_chat_request(request, out.body);
    // Never any credential: the local server gets the JSON content type only.

    auto sent = co_await state->http_client->send(std::move(out));
    if (!sent) {
        if (ops::client_gone(co_await boost::asio::this_coro::cancellation_state)) {
            co_return std::unexpected(ops::client_gone_error());
        }
        const auto& e = sent.error();
        TM_ERROR(kTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", label,
                 ops::seconds_since(start), e.connect, e.timeout, error_chain(e));
        co_return std::unexpected(Error::upstream("Failed to call local LLM: " + e.display()));
    }
    auto body = co_await sent->body.read_all();
    if (!body) {
        co_return std::unexpected(
            Error::upstream("Failed to read local LLM response: " + body.error().display()));
    }
    if (auto usage = read_usage_strict(*body)) {
        if (record) record->set_tokens(*usage);
        std::unique_lock lock(state->stats->mutex);
        state->stats->value.record_llm(label, std::nullopt, usage->usage.prompt_tokens,
                                       usage->usage.completion_tokens);
    }
    TM_INFO(kTarget, "Local LLM complete (model={} elapsed={:.1f}s)", label, ops::seconds_since(start));
    http::ServerResponse res;
    res.status = sent->head.status;
    res.headers.push_back({"content-type", "application/json"});
    ops::copy_content_encoding(sent->head.headers, res.headers);
    res.body = std::move(*body);
    co_return res;
}

}  // namespace tollmark
