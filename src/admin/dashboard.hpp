// The dashboard: its embedded page and files, and the read-only JSON over the usage ledger
// that the page polls (/api/usage/summary, /api/usage/series, /api/usage/recent), and the
// budgets (/api/usage/budgets: accounting::budgets_json, not wrapped, no parameters).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/state.hpp"
#include "http/server/server.hpp"

namespace tollmark {

// The embedded file at `path`, or an empty 404.
http::ServerResponse dashboard_file(std::string_view path);

// GET /api/usage/{summary,series,recent}. Unknown or bad query parameters get 400 with a JSON
// error naming the parameter. The answer is {"data":<document>,"ledger":true}, or
// {"ledger":false} when the ledger is turned off. The ledger is read on its reader thread; the
// request's thread only waits for the answer. A ledger that cannot be read gets 503, any other
// failure 500, each with a JSON error body and a log line.
boost::asio::awaitable<http::ServerResponse> usage_api(std::shared_ptr<AppState> state, std::string path,
                                                       std::string query);

}  // namespace tollmark
