// Chat-completion request records: what a client sends, read from JSON and written back as
// compact JSON in the declared key order (absent values left out, extra keys after the known
// ones).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tollmark {

// A JSON value kept as compact JSON text, written back as is.
struct RawJson {
    std::string text;
    bool operator==(const RawJson&) const = default;
};

// Keys outside the known ones, in the order they were read.
using ExtraFields = std::vector<std::pair<std::string, RawJson>>;

enum class MessageRole : std::uint8_t { System, User, Assistant, Tool };
std::string_view role_name(MessageRole r);

struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
    bool operator==(const ImageUrl&) const = default;
};

struct ContentPart {
    enum class Type : std::uint8_t { Text, ImageUrl };
    Type type = Type::Text;
    std::string text;          // Type::Text
    ImageUrl image_url;        // Type::ImageUrl
    bool operator==(const ContentPart&) const = default;
};

struct MessageContent {
    std::variant<std::string, std::vector<ContentPart>> value;

    bool is_text() const { return value.index() == 0; }
    // The text, or the texts of the text parts joined with "\n" (image parts add nothing).
    std::string text_content() const;
    // Byte length of text_content() without building it.
    std::size_t text_length() const;
    // Whether `needle` occurs in text_content() (exact bytes; empty needle: true).
    bool contains(std::string_view needle) const;
    bool operator==(const MessageContent&) const = default;
};

struct ToolCallFunction {
    std::string name;
    std::string arguments;
    bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
    std::string id;
    std::string type;
    ToolCallFunction function;
    bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
    MessageRole role = MessageRole::User;
    MessageContent content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<ToolCall>> tool_calls;
    ExtraFields extra;
    bool operator==(const ChatMessage&) const = default;
};

struct ToolFunction {
    std::string name;
    std::string description;
    RawJson parameters;
    bool operator==(const ToolFunction&) const = default;
};

struct Tool {
    std::string type;
    ToolFunction function;
    bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
    std::string name;
    bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
    std::string type;
    ToolChoiceFunction function;
    bool operator==(const ToolChoiceObject&) const = default;
};

struct ToolChoice {
    std::variant<std::string, ToolChoiceObject> value;
    bool operator==(const ToolChoice&) const = default;
};

struct StreamOptions {
    bool include_usage = false;
    bool operator==(const StreamOptions&) const = default;
};

struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    std::optional<StreamOptions> stream_options;
    std::optional<std::vector<Tool>> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<std::vector<std::string>> stop;
    ExtraFields extra;
    bool operator==(const ChatCompletionRequest&) const = default;
};

// Why a body could not be read: `syntax` for text that is not JSON (invalid UTF-8 included),
// otherwise a JSON value of the wrong shape. `message` is the reader's text, for example
// "missing field `model`" or "duplicate field `messages`".
struct ReadError {
    bool syntax = false;
    std::string message;
};

// Safe to call from any number of threads: each thread reuses its own parser and buffer (a
// buffer grown past 1 MiB by a large body is released afterwards). `body` needs no padding.
std::expected<ChatCompletionRequest, ReadError> read_chat_request(std::string_view body);

// Compact JSON, appended to `out`.
void write_chat_request(const ChatCompletionRequest& req, std::string& out);
std::string write_chat_request(const ChatCompletionRequest& req);

}  // namespace tollmark
