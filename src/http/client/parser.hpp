// Beast's parser with the head's fields and the body's bytes going straight to where they are
// used: no message object, no copy of the body in between. Internal to the client.
#pragma once

#include <cstdint>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/client/client.hpp"
#include "http/client/connection.hpp"

namespace tollmark::http::detail {

namespace bhttp = boost::beast::http;

// The most a response head may take.
inline constexpr std::uint32_t kHeadLimit = 64 * 1024;

class ResponseParser final : public bhttp::basic_parser<false> {
public:
    explicit ResponseParser(std::string* out) : sink(out) {
        header_limit(kHeadLimit);
        body_limit(boost::none);  // streams have no size; read_all sets its own bound
    }

    ResponseHead head;
    std::string* sink;
    std::uint64_t body_bytes = 0;

private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
        head.status = static_cast<unsigned>(code);
        head.reason.assign(reason.data(), reason.size());
        // Room for a usual head's fields at once, rather than growing through 1, 2, 4 and 8.
        head.headers.reserve(16);
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       error_code&) override {
        // Trailers of a chunked body come here too; they are not part of the head.
        if (is_header_done()) return;
        head.headers.push_back(
            {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view b, error_code&) override {
        sink->append(b.data(), b.size());
        body_bytes += b.size();
        return b.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code& ec) override {
        return on_body_impl(b, ec);
    }
    void on_finish_impl(error_code&) override {}
};

}  // namespace tollmark::http::detail
