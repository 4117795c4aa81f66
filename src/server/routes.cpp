#include <mutex>
#include <shared_mutex>

#include "server/chat.hpp"
#include "server/endpoints.hpp"
#include "server/state.hpp"

namespace tollmark {

namespace net = boost::asio;

std::vector<http::Route> build_routes(std::shared_ptr<AppState> state) {
    std::vector<http::Route> routes;
    routes.push_back({"/v1/chat/completions",
                      [state](http::ServerRequest& req) { return chat_completions_handler(state, req); },
                      true});
    routes.push_back({"/v1/models",
                      [state](http::ServerRequest&) -> net::awaitable<http::ServerResponse> {
                          co_return http::ServerResponse::json(200, build_models_list(state->config));
                      }});
    routes.push_back({"/health", [](http::ServerRequest&) -> net::awaitable<http::ServerResponse> {
                          co_return http::ServerResponse::json(200, health_json());
                      }});
    routes.push_back({"/stats", [state](http::ServerRequest&) -> net::awaitable<http::ServerResponse> {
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
