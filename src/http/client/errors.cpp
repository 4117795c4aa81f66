#include "http/client/errors.hpp"

namespace tollmark::http::detail {

HttpError request_error(std::string message, std::string cause) {
    HttpError e;
    e.message = std::move(message);
    if (!cause.empty()) e.causes.push_back(std::move(cause));
    e.request = true;
    return e;
}

HttpError transfer_error(Stage stage, bool timed_out, std::string cause, std::string_view shown_url) {
    HttpError e;
    e.causes.push_back(std::move(cause));
    e.timeout = timed_out;
    if (stage == Stage::Body) {
        e.message = "error reading a body from connection";
        e.body = true;
        return e;
    }
    e.message = "error sending request for url (";
    e.message += shown_url;
    e.message += ')';
    e.connect = stage == Stage::Connect;
    return e;
}

HttpError body_misuse_error(std::string cause) {
    HttpError e;
    e.message = "error reading a body from connection";
    e.causes.push_back(std::move(cause));
    e.body = true;
    return e;
}

HttpError cancelled_error() {
    HttpError e;
    e.message = "request cancelled";
    return e;
}

std::string byte_size_text(std::uint64_t n) {
    constexpr std::uint64_t kMiB = 1u << 20;
    if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

HttpError answer_too_large_error(std::uint64_t limit) {
    HttpError e;
    e.message = "answer larger than " + byte_size_text(limit);
    e.body = true;
    return e;
}

}  // namespace tollmark::http::detail
