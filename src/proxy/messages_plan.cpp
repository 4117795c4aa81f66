#include "proxy/messages_plan.hpp"

#include <simdjson.h>

#include <array>
#include <utility>
#include <vector>

#include "proxy/plan.hpp"
#include "proxy/thread_parser.hpp"

namespace tollmark {

namespace {

// A budget token is two bytes of body, as for the responses route.

ContentPart text_part(std::string_view text) {
    ContentPart p;
    p.type = ContentPart::Type::Text;
    p.text = std::string(text);
    return p;
}

ContentPart other_part(simdjson::dom::element block) {
    ContentPart p;
    p.type = ContentPart::Type::Other;
    p.raw.text = simdjson::minify(block);
    return p;
}

std::string_view block_type(simdjson::dom::element block) {
    std::string_view type;
    if (block["type"].get_string().get(type) != simdjson::SUCCESS) return {};
    return type;
}

// The content of a user message as message parts; nullopt when it is not a turn of the user
// (only tool results, or content of another kind).
std::optional<std::vector<ContentPart>> user_parts(simdjson::dom::element content) {
    std::vector<ContentPart> parts;
    if (std::string_view text; content.get_string().get(text) == simdjson::SUCCESS) {
        parts.push_back(text_part(text));
        return parts;
    }
    simdjson::dom::array blocks;
    if (content.get_array().get(blocks) != simdjson::SUCCESS) return std::nullopt;
    bool tool_results = false;
    for (simdjson::dom::element block : blocks) {
        const std::string_view type = block_type(block);
        if (type == "tool_result") {
            tool_results = true;
            continue;
        }
        std::string_view text;
        if (type == "text" && block["text"].get_string().get(text) == simdjson::SUCCESS) {
            parts.push_back(text_part(text));
        } else {
            parts.push_back(other_part(block));
        }
    }
    if (tool_results && parts.empty()) return std::nullopt;
    return parts;
}

}  // namespace

std::optional<ChatMessage> messages_last_user_message(std::string_view body) {
    thread_local simdjson::dom::parser parser;
    const ReleaseLargeBuffers release(parser);
    simdjson::dom::element doc;
    if (parser.parse(body.data(), body.size(), true).get(doc) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::array messages;
    if (doc["messages"].get_array().get(messages) != simdjson::SUCCESS) return std::nullopt;
    // Read from the last one back, so that only the turn taken has its blocks copied.
    std::vector<simdjson::dom::element> users;
    for (simdjson::dom::element m : messages) {
        std::string_view role;
        if (m["role"].get_string().get(role) == simdjson::SUCCESS && role == "user") users.push_back(m);
    }
    for (auto it = users.rbegin(); it != users.rend(); ++it) {
        simdjson::dom::element content;
        if ((*it)["content"].get(content) != simdjson::SUCCESS) continue;
        auto parts = user_parts(content);
        if (!parts) continue;
        ChatMessage message;
        message.role = MessageRole::User;
        message.content.value = std::move(*parts);
        return message;
    }
    return std::nullopt;
}

MessagesPlan plan_messages(const Config& config, std::string_view body) {
    return plan_whole_body(config, messages_last_user_message(body), body.size());
}

}  // namespace tollmark
