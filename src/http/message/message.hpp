// What the HTTP layer and the rest of the program hand each other: header lines, a request as
// the server read it, and an answer, whole or produced piece by piece. No Beast here.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"

namespace tollmark::http {

struct Header {
    std::string name;
    std::string value;
};

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct ServerRequest {
    std::string method;
    std::string path;             // the request target without its query
    std::string query;            // what follows the "?", undecoded; empty without one
    std::vector<Header> headers;  // in order, names as sent
    std::string body;

    // First value of a header, name compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A response body produced piece by piece (a relayed stream). An error ends the client's
// response abnormally: the connection is closed without the final chunk.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next() = 0;
    // True when next() would complete at once (bytes already received, or the end known), so
    // the writer can gather what is there into one write. False is always a safe answer.
    virtual bool ready() const { return false; }
};

struct ServerResponse {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    std::unique_ptr<ChunkSource> stream;  // when set, `body` is ignored and the answer is chunked

    static ServerResponse text(unsigned status, std::string body);
    static ServerResponse json(unsigned status, std::string body);
    static ServerResponse empty(unsigned status);
};

}  // namespace tollmark::http
