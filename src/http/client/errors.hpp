// The HttpError values the outgoing client reports. Internal to the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace tollmark::http::detail {

// A request that cannot be sent as asked (request = true): `message` says what, `cause`, when
// not empty, why.
HttpError request_error(std::string message, std::string cause);

// Where a transfer stood when it failed: setting up the connection (resolve, connect, proxy
// tunnel, TLS handshake), sending the request and waiting for the head, or reading the body.
enum class Stage : std::uint8_t { Connect, Exchange, Body };

// The HttpError of a failed transfer, with `cause` as its single cause: "error sending request
// for url (...)" up to the head (connect = true while the connection was being set up), then
// "error reading a body from connection" (body = true). `timed_out` sets timeout.
HttpError transfer_error(Stage stage, bool timed_out, std::string cause, std::string_view shown_url);

// A read of a body that cannot be served where or when it was asked for.
HttpError body_misuse_error(std::string cause);

// The error of an operation cancelled by its caller or ended by destroying its stream.
HttpError cancelled_error();

// "64 MiB" for a whole number of MiB, "1000 bytes" otherwise.
std::string byte_size_text(std::uint64_t n);
// read_all's refusal of an answer over its limit: a body error whose text names the limit
// ("answer larger than 64 MiB"), since that is what the client of the proxy is told.
HttpError answer_too_large_error(std::uint64_t limit);

}  // namespace tollmark::http::detail
