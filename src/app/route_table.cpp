#include "app/route_table.hpp"

#include "admin/dashboard.hpp"
#include "admin/documents.hpp"
#include "app/route_table.hpp"
#include "log/log.hpp"
#include "proxy/chat.hpp"
#include "proxy/relayed.hpp"
#include "types/extractor.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {
// The answer of a handler that has nothing to wait for.
net::awaitable<http::ServerResponse> ready(http::ServerResponse res) { co_return res; }

// Every route that takes a body takes JSON. Browsers send text/plain and form bodies to any
// address without asking first; a JSON body from another origin needs a preflight, which gets
// no permission unless the origin is allowed.
http::Handler json_body(http::Handler handler) {
    return [inner = std::move(handler)](http::ServerRequest& req) -> net::awaitable<http::ServerResponse> {
        const auto type = req.header("content-type");
        if (!type || !is_json_content_type(*type)) {
            TM_INFO("tollmark::server", "Request refused: status=415 reason={}", kJsonContentTypeExpected);
            return ready(http::ServerResponse::text(415, std::string(kJsonContentTypeExpected)));
        }
        return inner(req);
    };
}
}  // namespace

// Handlers are plain functions that return the awaitable of a coroutine taking its arguments by
// value: a lambda that was itself a coroutine would be resumed after the route table's copy of
// it had gone, and a request taken by reference would not be the handler's to keep.
std::vector<http::Route> build_routes(const std::shared_ptr<LiveState>& live) {
    std::vector<http::Route> routes;
    routes.push_back({"/v1/chat/completions", json_body([live](http::ServerRequest& req) {
                          return chat_completions_handler(live->get(), std::move(req));
                      }),
                      true});
    routes.push_back({"/v1/models", [live](http::ServerRequest&) {
                          return ready(
                              http::ServerResponse::json(200, build_models_list(live->get()->config)));
                      }});
    for (Endpoint endpoint : {Endpoint::Embeddings, Endpoint::Completions, Endpoint::Responses,
                              Endpoint::Messages, Endpoint::CountTokens}) {
        routes.push_back({"/v1" + std::string(path(endpoint)),
                          json_body([live, endpoint](http::ServerRequest& req) {
                              return relayed_endpoint_handler(live->get(), std::move(req), endpoint);
                          }),
                          true});
    }
    routes.push_back(
        {"/v1/models/",
         [live](http::ServerRequest& req) { return ready(model_lookup(live->get()->config, req.path)); },
         false, true});
    routes.push_back(
        {"/metrics", [live](http::ServerRequest&) { return ready(metrics_page(*live->get())); }});
    routes.push_back(
        {"/dashboard", [](http::ServerRequest& req) { return ready(dashboard_file(req.path)); }});
    routes.push_back({"/dashboard/", [](http::ServerRequest& req) { return ready(dashboard_file(req.path)); },
                      false, true});
    routes.push_back(
        {"/api/usage/",
         [live](http::ServerRequest& req) { return usage_api(live->get(), req.path, req.query); }, false,
         true});
    routes.push_back({"/health", [](http::ServerRequest&) {
                          return ready(http::ServerResponse::json(200, health_json()));
                      }});
    routes.push_back({"/stats", [live](http::ServerRequest&) { return ready(stats_page(*live->get())); }});
    return routes;
}

}  // namespace tollmark
