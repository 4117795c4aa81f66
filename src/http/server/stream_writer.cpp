#include "http/server/stream_writer.hpp"

#include <array>
#include <charconv>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>

#include "http/server/io.hpp"

namespace tollmark::http::server_detail {

namespace bhttp = boost::beast::http;

void StreamWriter::add_head(const bhttp::response<bhttp::empty_body>& head) {
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    beast::error_code ec;
    while (!sr.is_header_done() && !ec) {
        sr.next(ec, [&](beast::error_code&, const auto& buffers) {
            for (auto b : beast::buffers_range_ref(buffers))
                head_.append(static_cast<const char*>(b.data()), b.size());
            sr.consume(beast::buffer_bytes(buffers));
        });
    }
}

void StreamWriter::add_chunk(std::string data) {
    if (data.empty()) return;  // an empty chunk would end a chunked body
    bytes_ += data.size();
    chunks_.push_back(std::move(data));
}

net::awaitable<beast::error_code> StreamWriter::flush(beast::tcp_stream* stream) {
    std::vector<net::const_buffer> bufs;
    bufs.reserve(2 + chunks_.size() * 3);
    std::vector<std::array<char, 20>> sizes(chunked_ ? chunks_.size() : 0);
    if (!head_.empty()) bufs.emplace_back(net::buffer(head_));
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        if (chunked_) {
            auto& line = sizes[i];
            auto [end, ec] = std::to_chars(line.data(), line.data() + line.size() - 2, chunks_[i].size(), 16);
            *end++ = '\r';
            *end++ = '\n';
            bufs.emplace_back(line.data(), static_cast<std::size_t>(end - line.data()));
        }
        bufs.emplace_back(net::buffer(chunks_[i]));
        if (chunked_) bufs.emplace_back(net::buffer("\r\n", 2));
    }
    if (end_ && chunked_) bufs.emplace_back(net::buffer("0\r\n\r\n", 5));
    auto [ec, n] = co_await net::async_write(*stream, bufs, tuple_awaitable);
    head_.clear();
    chunks_.clear();
    bytes_ = 0;
    end_ = false;
    co_return ec;
}

}  // namespace tollmark::http::server_detail
