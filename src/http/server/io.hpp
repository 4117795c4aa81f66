// Private to the HTTP server: the short names its parts use for Asio and Beast, and the target
// of its log lines.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

namespace tollmark::http::server_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

inline constexpr auto kTarget = "tollmark::http";

inline constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

}  // namespace tollmark::http::server_detail
