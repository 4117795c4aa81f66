// The chat handler driven in process: a scripted client stands in for every upstream, so the
// decisions (which upstream, what is recorded, which error the client sees) are tested
// without a socket between them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "accounting/stats_book.hpp"
#include "app/state.hpp"
#include "http/client/client.hpp"
#include "proxy/chat.hpp"

namespace tollmark {
namespace {

namespace net = boost::asio;

// Ports nothing listens on: a reachability probe after a failed send is refused at once.
constexpr auto kRemote = "http://127.0.0.1:9/v1";
constexpr auto kLocal = "http://127.0.0.1:9/local/v1/chat/completions";

struct Canned {
    unsigned status = 200;
    std::vector<http::Header> headers;
    std::string body;
    std::optional<HttpError> body_failure;  // the body breaks off after `body`
};
using Answer = std::variant<Canned, HttpError>;

// Answers each URL with what the test scripted for it; a URL with no script fails to connect.
class ScriptedClient : public http::HttpClient {
public:
    std::map<std::string, Answer, std::less<>> script;
    std::vector<http::OutgoingRequest> sent;

    net::awaitable<std::expected<http::Response, HttpError>> send(http::OutgoingRequest req) override {
        sent.push_back(req);
        const auto it = script.find(req.url);
        if (it == script.end()) co_return std::unexpected(refused());
        if (const auto* e = std::get_if<HttpError>(&it->second)) co_return std::unexpected(*e);
        const auto& c = std::get<Canned>(it->second);
        co_return http::Response{{c.status, "", c.headers},
                                 http::BodyStream::complete(c.body, c.body_failure)};
    }

    static HttpError refused() {
        HttpError e;
        e.message = "Connection refused";
        e.connect = true;
        return e;
    }
};

struct Handled {
    http::ServerResponse response;
    Stats stats;
};

// One request through the handler, on an io_context of its own; no ledger.
Handled handle(const std::shared_ptr<ScriptedClient>& client, std::string body) {
    auto state = std::make_shared<AppState>();
    state->config.server.upstream_url = kRemote;
    state->config.llm.endpoint = kLocal;
    state->http_client = client;
    state->stats = std::make_shared<StatsBook>();
    http::ServerRequest req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.headers = {{"content-type", "application/json"}, {"authorization", "Bearer sk-client-secret"}};
    req.body = std::move(body);

    net::io_context ioc;
    std::optional<http::ServerResponse> res;
    net::co_spawn(ioc, chat_completions_handler(state, std::move(req)),
                  [&](std::exception_ptr e, http::ServerResponse r) {
                      if (e) std::rethrow_exception(e);
                      res = std::move(r);
                  });
    // Until the answer: a probe started by a failed send is left behind with the context.
    while (!res && ioc.run_one() > 0) {}
    EXPECT_TRUE(res.has_value());
    return {res ? std::move(*res) : http::ServerResponse{}, state->stats->snapshot()};
}

std::string chat(std::string_view model, std::string_view text) {
    return std::string(R"({"model":")") + std::string(model) + R"(","messages":[{"role":"user","content":")" +
           std::string(text) + R"("}]})";
}

constexpr auto kAnswer =
    R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":5,)"
    R"("total_tokens":17}})";

std::string remote_url() { return std::string(kRemote) + "/chat/completions"; }

TEST(ChatHandler, RemoteAnswerIsRelayedAndItsTokensCounted) {
    auto client = std::make_shared<ScriptedClient>();
    client->script[remote_url()] =
        Canned{200, {{"content-type", "application/json"}, {"x-request-id", "req-7"}}, kAnswer};
    const Handled h = handle(client, chat("gpt-x", "explain the design of this module in depth"));

    EXPECT_EQ(h.response.status, 200u);
    EXPECT_EQ(h.response.body, kAnswer);
    ASSERT_EQ(client->sent.size(), 1u);
    EXPECT_EQ(client->sent[0].url, remote_url());
    EXPECT_EQ(h.stats.remote_requests, 1u);
    EXPECT_EQ(h.stats.remote_input_tokens, 12u);
    EXPECT_EQ(h.stats.remote_output_tokens, 5u);
    EXPECT_EQ(h.stats.llm_requests, 0u);
    ASSERT_TRUE(h.stats.per_model.contains("gpt-x"));
    EXPECT_EQ(h.stats.per_model.at("gpt-x").input_tokens, 12u);
    EXPECT_EQ(h.stats.per_model.at("gpt-x").output_tokens, 5u);
}

TEST(ChatHandler, FastLocalSendFailureFallsBackToRemote) {
    auto client = std::make_shared<ScriptedClient>();
    client->script[kLocal] = ScriptedClient::refused();
    client->script[remote_url()] = Canned{200, {{"content-type", "application/json"}}, kAnswer};
    const Handled h = handle(client, chat("gpt-x", "list the files"));

    EXPECT_EQ(h.response.status, 200u);
    EXPECT_EQ(h.response.body, kAnswer);
    ASSERT_EQ(client->sent.size(), 2u);
    EXPECT_EQ(client->sent[0].url, kLocal);
    EXPECT_EQ(client->sent[1].url, remote_url());
    // The local server never gets the client's credential.
    for (const auto& header : client->sent[0].headers) EXPECT_NE(header.name, "authorization");
    EXPECT_EQ(h.stats.remote_requests, 1u);
    EXPECT_EQ(h.stats.remote_input_tokens, 12u);
    EXPECT_EQ(h.stats.llm_requests, 0u);
}

// A remote upstream that gives no whole answer: 502 with the error body, nothing counted.
TEST(ChatHandler, RemoteFailuresAre502WithTheErrorBody) {
    HttpError broke;
    broke.message = "connection reset";
    broke.body = true;
    struct Case {
        const char* name;
        std::optional<Answer> remote;  // none: the connect is refused
        const char* message;
    };
    const Case cases[] = {
        {"connect refused", std::nullopt, "Failed to call upstream: Connection refused"},
        {"body broke off", Canned{200, {}, R"({"id":"c1",)", broke},
         "Failed to read upstream response: connection reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<ScriptedClient>();
        if (c.remote) client->script[remote_url()] = *c.remote;
        const Handled h = handle(client, chat("gpt-x", "explain the design of this module in depth"));

        EXPECT_EQ(h.response.status, 502u);
        EXPECT_EQ(h.response.body,
                  std::string(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: )") +
                      c.message + R"("}})");
        EXPECT_EQ(h.response.body.find("sk-client-secret"), std::string::npos);
        EXPECT_EQ(h.stats.remote_requests, 0u);
        EXPECT_EQ(h.stats.remote_input_tokens, 0u);
    }
}

}  // namespace
}  // namespace tollmark
