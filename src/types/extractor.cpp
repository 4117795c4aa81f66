#include "types/extractor.hpp"

#include <utility>

#include "util/ascii.hpp"

namespace tollmark {
namespace {

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!ascii::is_tchar(c)) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    // A value that is not visible ASCII cannot be read as a media type at all.
    for (char c : content_type) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u >= 0x7F) return false;
    }
    std::string_view media = trim(content_type.substr(0, content_type.find(';')));
    const auto slash = media.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = media.substr(0, slash);
    const std::string_view subtype = media.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || !ascii::iequals(type, "application")) return false;
    constexpr std::string_view kSuffix = "+json";
    return ascii::iequals(subtype, "json") ||
           (subtype.size() > kSuffix.size() &&
            ascii::iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix));
}

std::expected<ChatCompletionRequest, Rejection> extract_chat_request(
    std::optional<std::string_view> content_type, std::string_view body) {
    if (!content_type || !is_json_content_type(*content_type)) {
        std::string text(kJsonContentTypeExpected);
        return std::unexpected(Rejection{415, text, text});
    }
    auto request = read_chat_request(body);
    if (request) return std::move(*request);
    constexpr std::string_view kNotJson = "Failed to parse the request body as JSON: ";
    constexpr std::string_view kWrongShape = "Failed to deserialize the JSON body into the target type: ";
    const auto& e = request.error();
    const std::string_view lead = e.syntax ? kNotJson : kWrongShape;
    return std::unexpected(
        Rejection{e.syntax ? 400u : 422u, std::string(lead) + e.message, std::string(lead) + e.log_message});
}

}  // namespace tollmark
