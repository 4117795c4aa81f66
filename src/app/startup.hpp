// What a user needs to know once the proxy listens: where to point clients, where the
// dashboard is, what answers requests, and whether those servers can be reached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "http/message/address.hpp"

namespace tollmark {

// The base URL clients are given: the bound address with its real port, a wildcard address
// shown as the loopback one of its family (a client on this machine reaches it there).
std::string client_base_url(const http::SocketAddress& bound, std::uint16_t port);

// The summary lines, in order, without the reachability checks. Names hosts only: never a key
// or a URL's user information.
std::vector<std::string> startup_summary(const Config& config, const http::SocketAddress& bound,
                                         std::uint16_t port);

// Logs the summary at INFO and starts one reachability check of the local server and of each
// upstream host (one line each when it is done; start-up does not wait for them).
void log_startup_summary(const Config& config, const http::SocketAddress& bound, std::uint16_t port,
                         const boost::asio::any_io_executor& exec);

}  // namespace tollmark
