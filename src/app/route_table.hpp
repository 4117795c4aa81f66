// The route table: each path with its handler.
#pragma once

#include <memory>
#include <vector>

#include "app/state.hpp"
#include "http/server/server.hpp"

namespace tollmark {

// The routes with their handlers. Each request takes the state that is current when it starts.
std::vector<http::Route> build_routes(const std::shared_ptr<LiveState>& live);

}  // namespace tollmark
