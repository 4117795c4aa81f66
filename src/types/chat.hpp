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

enum class MessageRole : std::uint8_t { System, User, Assistant, Tool, Developer, Function };
std::string_view role_name(MessageRole r);

// Instructions that outrank the conversation: "developer" is the newer name for "system", and
// everything that looks at roles treats the two alike.
inline bool is_system_role(MessageRole r) { return r == MessageRole::System || r == MessageRole::Developer; }

struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
    ExtraFields extra;
    bool operator==(const ImageUrl&) const = default;
};

struct ContentPart {
    // Other: any other "type" (audio, files, ...), kept whole in `raw` and written back as is.
    enum class Type : std::uint8_t { Text, ImageUrl, Other };
    Type type = Type::Text;
    std::string text;    // Type::Text
    ImageUrl image_url;  // Type::ImageUrl
    ExtraFields extra;   // Text, ImageUrl: keys beside the known ones
    RawJson raw;         // Other
    bool operator==(const ContentPart&) const = default;
};

struct MessageContent {
    // A message may carry no content: JSON null (an assistant turn with only tool calls) or no
    // "content" key at all. Each is written back the way it came; its text is empty.
    enum class Missing : std::uint8_t { Null, Absent };
    std::variant<std::string, std::vector<ContentPart>, Missing> value;

    bool is_text() const { return value.index() == 0; }
    bool is_absent() const {
        const auto* m = std::get_if<Missing>(&value);
        return m && *m == Missing::Absent;
    }
    // The text, or the texts of the text parts joined with "\n" (other parts add nothing);
    // empty for missing content.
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
    ExtraFields extra;
    bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
    std::string id;
    std::string type;
    ToolCallFunction function;
    ExtraFields extra;  // "index" of streamed calls, among others
    // A call of any type but "function" (a custom tool's call, say), kept whole and written back
    // as it came; only `id` is read from it, so that its result can be matched to it.
    RawJson raw;
    bool is_function() const { return raw.text.empty(); }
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
    std::optional<std::string> description;
    // Kept as sent when present, null included.
    std::optional<RawJson> parameters;
    ExtraFields extra;  // "strict" among others
    bool operator==(const ToolFunction&) const = default;
};

struct Tool {
    std::string type;
    ToolFunction function;
    ExtraFields extra;
    // A tool of any type but "function" (custom, web search, ...), kept whole and written back as
    // it came; nothing reads inside it.
    RawJson raw;
    bool is_function() const { return raw.text.empty(); }
    bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
    std::string name;
    ExtraFields extra;
    bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
    std::string type;
    ToolChoiceFunction function;
    ExtraFields extra;
    bool operator==(const ToolChoiceObject&) const = default;
};

struct ToolChoice {
    // A string, a choice of one function, or any other object ("allowed_tools", a custom tool,
    // ...) kept whole.
    std::variant<std::string, ToolChoiceObject, RawJson> value;
    bool operator==(const ToolChoice&) const = default;
};

struct StreamOptions {
    // Absent when the client gave stream options without it.
    std::optional<bool> include_usage;
    ExtraFields extra;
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
    // One stop text or a list of them, written back in the shape it came in.
    std::optional<std::variant<std::string, std::vector<std::string>>> stop;
    ExtraFields extra;
    bool operator==(const ChatCompletionRequest&) const = default;
};

// Why a body could not be read: `syntax` for text that is not JSON (invalid UTF-8 included),
// otherwise a JSON value of the wrong shape. `message` is the reader's text, for example
// "missing field `model`" or "duplicate field `messages`".
struct ReadError {
    bool syntax = false;
    std::string message;
    // The same without any text value of the body that `message` quotes: safe to log.
    std::string log_message;
};

// Safe to call from any number of threads: each thread reuses its own parser and buffer (a
// buffer grown past 1 MiB by a large body is released afterwards). `body` needs no padding.
std::expected<ChatCompletionRequest, ReadError> read_chat_request(std::string_view body);

// Compact JSON, appended to `out`.
void write_chat_request(const ChatCompletionRequest& req, std::string& out);
std::string write_chat_request(const ChatCompletionRequest& req);

}  // namespace tollmark
