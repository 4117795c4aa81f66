/*
 * Tells the user, once the port is open, where clients connect and where requests go. The summary
 * lines are built as plain strings from the configuration and the bound address, apart from
 * logging, and log_startup_summary then writes them out. After that it starts a reachability probe
 * for each distinct address on the caller's executor. Nothing here changes the configuration or
 * keeps state between calls.
 */
#include "app/startup.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "http/client/client.hpp"
#include "log/log.hpp"
#include "proxy/probe.hpp"

namespace tollmark {

namespace {
constexpr auto kTarget = "tollmark::server";
// An upstream's line lists this many of its models, then how many more.
constexpr std::size_t kModelsShown = 4;

bool all_zero(const unsigned char* bytes, std::size_t n) {
    return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

std::string models_text(const std::vector<std::string>& models) {
    if (models.empty()) return "no models listed";
    std::string out = "models: ";
    for (std::size_t i = 0; i < models.size() && i < kModelsShown; ++i) {
        if (i) out += ", ";
        out += models[i];
    }
    // Six models give four names and " and 2 more"; exactly four give no suffix.
    if (models.size() > kModelsShown) out += fmt::format(" and {} more", models.size() - kModelsShown);
    return out;
}
}  // namespace

std::string client_base_url(const http::SocketAddress& bound, std::uint16_t port) {
    std::string host;
    if (bound.v6) {
        host = all_zero(bound.bytes, 16) ? "[::1]" : "[" + bound.host_text() + "]";
    } else {
        host = all_zero(bound.bytes, 4) ? "127.0.0.1" : bound.host_text();
    }
    return fmt::format("http://{}:{}", host, port);
}

std::vector<std::string> startup_summary(const Config& config, const http::SocketAddress& bound,
                                         std::uint16_t port) {
    const std::string base = client_base_url(bound, port);
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Clients: use {}/v1 as the OpenAI base URL", base));
    lines.push_back(fmt::format("Dashboard: {}/dashboard", base));
    lines.push_back(
        fmt::format("Local model {} at {}", config.llm.model, http::redact_userinfo(config.llm.endpoint)));
    for (const UpstreamConfig& u : config.upstreams) {
        // Only the presence of a key is shown, never its value.
        lines.push_back(fmt::format("Upstream \"{}\" at {} ({}{})", u.name, probe_address(u.url),
                                    models_text(u.models), u.api_key ? ", its own key" : ""));
    }
    lines.push_back(
        fmt::format("Default upstream at {} (every other model)", probe_address(config.server.upstream_url)));
    return lines;
}

void log_startup_summary(const Config& config, const http::SocketAddress& bound, std::uint16_t port,
                         const boost::asio::any_io_executor& exec) {
    for (const std::string& line : startup_summary(config, bound, port)) TM_INFO(kTarget, "{}", line);
    // One check per address: two upstreams on one host are one line, named after the first.
    std::unordered_set<std::string> seen;
    auto check = [&](std::string label, std::string address) {
        // The set takes a copy, so `address` is still whole when it is moved into the probe.
        if (seen.insert(address).second) probe_at_startup(exec, std::move(label), std::move(address));
    };
    check("Local server", probe_address(config.llm.endpoint));
    for (const UpstreamConfig& u : config.upstreams)
        check(fmt::format("Upstream \"{}\"", u.name), probe_address(u.url));
    check("Default upstream", probe_address(config.server.upstream_url));
}

}  // namespace tollmark
