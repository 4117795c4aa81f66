#include <mutex>
#include <shared_mutex>

#include "server/chat.hpp"
#include "server/dashboard.hpp"
#include "server/endpoints.hpp"
#include "server/metrics.hpp"
#include "server/passthrough.hpp"
#include "server/state.hpp"

namespace tollmark {

namespace net = boost::asio;

std::vector<http::Route> build_routes(std::shared_ptr<LiveState> live) {
    std::vector<http::Route> routes;
    routes.push_back({"/v1/chat/completions",
                      [live](http::ServerRequest& req) { return chat_completions_handler(live->get(), req); },
                      true});
    routes.push_back({"/v1/models",
                      [live](http::ServerRequest&) -> net::awaitable<http::ServerResponse> {
                          co_return http::ServerResponse::json(200, build_models_list(live->get()->config));
                      }});
    for (std::string_view endpoint : {"/embeddings", "/completions", "/responses"}) {
        routes.push_back({"/v1" + std::string(endpoint),
                          [live, endpoint](http::ServerRequest& req) { return passthrough_handler(live->get(), req, endpoint); },
                          true});
    }
    routes.push_back({"/v1/models/",
                      [live](http::ServerRequest& req) -> net::awaitable<http::ServerResponse> {
                          co_return model_lookup(live->get()->config, req.path);
                      },
                      false, true});
    routes.push_back({"/metrics", [live](http::ServerRequest&) -> net::awaitable<http::ServerResponse> {
                          const auto state = live->get();
                          Metrics::LedgerCounts counts;
                          if (state->ledger) counts = {state->ledger->written(), state->ledger->dropped()};
                          http::ServerResponse res;
                          res.status = 200;
                          res.headers.push_back({"content-type", "text/plain; version=0.0.4; charset=utf-8"});
                          res.body = state->metrics->exposition(counts);
                          co_return res;
                      }});
    routes.push_back({"/dashboard", [](http::ServerRequest& req) -> net::awaitable<http::ServerResponse> {
                          co_return dashboard_file(req.path);
                      }});
    routes.push_back({"/dashboard/", [](http::ServerRequest& req) -> net::awaitable<http::ServerResponse> {
                          co_return dashboard_file(req.path);
                      }, false, true});
    routes.push_back({"/api/usage/", [live](http::ServerRequest& req) -> net::awaitable<http::ServerResponse> {
                          co_return usage_api(*live->get(), req.path, req.query);
                      }, false, true});
    routes.push_back({"/health", [](http::ServerRequest&) -> net::awaitable<http::ServerResponse> {
                          co_return http::ServerResponse::json(200, health_json());
                      }});
    routes.push_back({"/stats", [live](http::ServerRequest&) -> net::awaitable<http::ServerResponse> {
                          const auto state = live->get();
                          std::uint64_t processed;
                          {
                              std::shared_lock lock(state->requests_processed->mutex);
                              processed = state->requests_processed->value;
                          }
                          std::string body;
                          {
                              std::shared_lock lock(state->stats->mutex);
                              body = build_stats_json(state->config, processed, state->stats->value);
                          }
                          co_return http::ServerResponse::json(200, std::move(body));
                      }});
    return routes;
}

}  // namespace tollmark
