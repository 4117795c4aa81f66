#include "accounting/labels.hpp"

#include <array>

namespace tollmark {

namespace {
constexpr std::array<std::string_view, 6> kEndpoints = {"chat",      "embeddings", "completions",
                                                        "responses", "messages",   "count_tokens"};
constexpr std::array<std::string_view, 6> kPaths = {
    "/chat/completions", "/embeddings", "/completions", "/responses", "/messages", "/messages/count_tokens"};
constexpr std::array<std::string_view, 5> kRoutes = {"remote", "local", "fast-local", "fallback", "bypass"};
constexpr std::array<std::string_view, 9> kFailures = {
    "",   "upstream", "stream_break",   "client_gone", "shutdown", "invalid_request",
    "io", "config",   "budget_exceeded"};
}  // namespace

std::string_view label(Endpoint e) { return kEndpoints[static_cast<std::size_t>(e)]; }
std::string_view label(Route r) { return kRoutes[static_cast<std::size_t>(r)]; }
std::string_view label(Failure f) { return kFailures[static_cast<std::size_t>(f)]; }
std::string_view path(Endpoint e) { return kPaths[static_cast<std::size_t>(e)]; }

}  // namespace tollmark
