// Private to the HTTP server: the bytes of a streamed answer waiting to be written, gathered so
// that what is already there leaves in one write: the head, chunks with their framing, the end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace tollmark::http::server_detail {

class StreamWriter {
public:
    explicit StreamWriter(bool chunked) : chunked_(chunked) {}

    void add_head(const boost::beast::http::response<boost::beast::http::empty_body>& head);
    void add_chunk(std::string data);
    void add_end() { end_ = true; }

    bool pending() const { return !head_.empty() || !chunks_.empty() || end_; }
    // Enough gathered for one write.
    bool full() const { return chunks_.size() >= kMaxChunks || bytes_ >= kMaxBytes; }

    // Writes everything pending; the error of the write, if any. `stream` is the session's,
    // which outlives every write it awaits.
    boost::asio::awaitable<boost::beast::error_code> flush(boost::beast::tcp_stream* stream);

private:
    static constexpr std::size_t kMaxChunks = 16;
    static constexpr std::size_t kMaxBytes = 256 * 1024;
    bool chunked_;
    std::string head_;
    std::vector<std::string> chunks_;
    std::size_t bytes_ = 0;
    bool end_ = false;
};

}  // namespace tollmark::http::server_detail
