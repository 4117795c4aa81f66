// The JSON body extractor of the chat-completion route: content-type check, then reading the
// body into a ChatCompletionRequest. A failure is the plain-text rejection the client receives;
// such a request never reaches the handler.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace tollmark {

struct Rejection {
    unsigned status;
    std::string body;    // plain text
    std::string reason;  // for the log: the body's text without values quoted from the request
};

// Whether a Content-Type header value names JSON: "application/json" or "application/...+json",
// type and subtype in any letter case, optionally followed by ";" and parameters.
bool is_json_content_type(std::string_view content_type);
// The text of the 415 answer to a body that is not declared JSON.
inline constexpr std::string_view kJsonContentTypeExpected =
    "Expected request with `Content-Type: application/json`";

// `content_type` is the request's Content-Type header value, absent when there is none.
// 415 when the content type is not JSON, 400 when the body is not JSON at all, 422 when it is
// JSON of the wrong shape.
std::expected<ChatCompletionRequest, Rejection> extract_chat_request(
    std::optional<std::string_view> content_type, std::string_view body);

}  // namespace tollmark
