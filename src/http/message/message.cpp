/*
 * Looks up request headers and builds whole, unstreamed answers. The builders set at most a
 * content type; the body length is left to the code that writes the response.
 */
#include "http/message/message.hpp"

#include "util/ascii.hpp"

namespace tollmark::http {

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        // The view points into the stored header, so it must not outlive it. A header sent without
        // a value gives an empty view, not nullopt.
        if (ascii::iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

ServerResponse ServerResponse::text(unsigned status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
    r.body = std::move(body);
    return r;
}

ServerResponse ServerResponse::json(unsigned status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.headers.push_back({"content-type", "application/json"});
    r.body = std::move(body);
    return r;
}

ServerResponse ServerResponse::empty(unsigned status) {
    ServerResponse r;
    r.status = status;
    return r;
}

}  // namespace tollmark::http
