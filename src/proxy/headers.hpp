// Which headers pass through the proxy, as a reverse proxy passes them: a client's request
// headers go to a remote upstream, and an upstream's answer headers come back, except those
// that belong to one connection, describe framing the proxy redoes, are the proxy's own, or
// would act on the client's browser in the proxy's name.
#pragma once

#include <string_view>
#include <vector>

#include "http/message/message.hpp"

namespace tollmark {

// The longest header value passed on either way; longer ones are left out.
inline constexpr std::size_t kMaxPassedHeaderValue = 8192;

// The client's request headers a remote upstream gets, in order. Left out: hop-by-hop headers
// (Connection and those it names, Keep-Alive, TE, Trailer, Transfer-Encoding, Upgrade, Proxy-*,
// Expect), Host, Content-Length and Content-Type (the proxy frames the body it sends),
// Accept-Encoding (the proxy reads the answer's bytes), the browser's Origin, Referer and
// Cookie, credentials (Authorization and x-api-key: what the upstream gets is decided by its
// configuration), the proxy's own x-tollmark-*, and values that are not visible ASCII or are
// longer than kMaxPassedHeaderValue.
std::vector<http::Header> headers_for_upstream(const std::vector<http::Header>& client);

// Appends the upstream's answer headers that go to the client. Left out besides hop-by-hop and
// framing headers: Content-Type and Content-Encoding (the caller sets them), Set-Cookie,
// Alt-Svc, Strict-Transport-Security and Access-Control-* (they would speak for the proxy's
// own origin), x-tollmark-*, and with `stream` Cache-Control and X-Accel-Buffering (the proxy
// sets its own for streams).
void append_headers_for_client(const std::vector<http::Header>& upstream, bool stream,
                               std::vector<http::Header>& out);

}  // namespace tollmark
