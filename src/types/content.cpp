#include <algorithm>
#include <functional>

#include "types/chat.hpp"

namespace tollmark {

std::string_view role_name(MessageRole r) {
    switch (r) {
        case MessageRole::System: return "system";
        case MessageRole::User: return "user";
        case MessageRole::Assistant: return "assistant";
        case MessageRole::Tool: return "tool";
        case MessageRole::Developer: return "developer";
        case MessageRole::Function: return "function";
    }
    return "user";
}

std::string MessageContent::text_content() const {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (std::holds_alternative<Missing>(value)) return {};
    std::string out;
    out.reserve(text_length());
    bool first = true;
    for (const auto& p : std::get<std::vector<ContentPart>>(value)) {
        if (p.type != ContentPart::Type::Text) continue;
        if (!first) out.push_back('\n');
        first = false;
        out.append(p.text);
    }
    return out;
}

std::size_t MessageContent::text_length() const {
    if (const auto* s = std::get_if<std::string>(&value)) return s->size();
    if (std::holds_alternative<Missing>(value)) return 0;
    std::size_t n = 0;
    std::size_t texts = 0;
    for (const auto& p : std::get<std::vector<ContentPart>>(value)) {
        if (p.type != ContentPart::Type::Text) continue;
        n += p.text.size();
        ++texts;
    }
    return texts ? n + texts - 1 : 0;
}

bool MessageContent::contains(std::string_view needle) const {
    if (needle.empty()) return true;
    if (const auto* s = std::get_if<std::string>(&value)) {
        return std::string_view(*s).find(needle) != std::string_view::npos;
    }
    return std::string_view(text_content()).find(needle) != std::string_view::npos;
}

}  // namespace tollmark
