// Reading a chat-completion request: the mapping from JSON members to the records, and the entry
// point that tells a syntax error from JSON of the wrong shape.
//
// A read that fails is followed by one complete check of the body, which tells text that is not
// JSON at all (a syntax error) from JSON of the wrong shape; the order in which the problems
// occur does not matter.
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "types/chat.hpp"
#include "types/json_string.hpp"
#include "types/reader.hpp"

namespace tollmark {
namespace types_detail {

bool Reader::read_request(od::document& doc, ChatCompletionRequest& out) {
    static constexpr std::string_view kKeys[] = {"model",       "messages", "temperature",    "top_p",
                                                 "max_tokens",  "stream",   "stream_options", "tools",
                                                 "tool_choice", "stop"};
    JType t{};
    if (!peek(doc, t)) return false;
    if (t != JType::object) return wrong_type(doc, t, "struct ChatCompletionRequest");
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return fail(e);
    SeenKeys seen;
    for (auto member : obj) {
        od::field f;
        if (auto e = std::move(member).get(f)) return fail(e);
        std::string_view key;
        if (auto e = f.unescaped_key().get(key)) return fail(e);
        od::value& v = f.value();
        const int k = key_index(key, kKeys);
        if (k >= 0 && !seen.add(static_cast<unsigned>(k))) return duplicate(key);
        bool ok = true;
        switch (k) {
            case 0: ok = read_string(v, out.model); break;
            case 1: ok = read_messages(v, out.messages); break;
            case 2:
                ok = optional(v, out.temperature, [&](od::value& x, float& f32) { return read_f32(x, f32); });
                break;
            case 3:
                ok = optional(v, out.top_p, [&](od::value& x, float& f32) { return read_f32(x, f32); });
                break;
            case 4:
                ok = optional(v, out.max_tokens,
                              [&](od::value& x, std::uint32_t& n) { return read_u32(x, n); });
                break;
            case 5:
                ok = optional(v, out.stream, [&](od::value& x, bool& b) { return read_bool(x, b); });
                break;
            case 6:
                ok = optional(v, out.stream_options,
                              [&](od::value& x, StreamOptions& o) { return read_stream_options(x, o); });
                break;
            case 7:
                ok = optional(v, out.tools,
                              [&](od::value& x, std::vector<Tool>& l) { return read_tools(x, l); });
                break;
            case 8:
                ok = optional(v, out.tool_choice,
                              [&](od::value& x, ToolChoice& c) { return read_tool_choice(x, c); });
                break;
            case 9:
                ok = optional(v, out.stop, [&](od::value& x, auto& stop) { return read_stop(x, stop); });
                break;
            default: ok = read_extra(key, v, out.extra); break;
        }
        if (!ok) return at(key);
    }
    if (!seen.has(0)) return missing("model");
    if (!seen.has(1)) return missing("messages");
    dedupe(out.extra);
    return true;
}

bool Reader::read_messages(od::value& v, std::vector<ChatMessage>& out) {
    out.reserve(16);
    return each_element(v, "a sequence",
                        [&](od::value& item) { return read_message(item, out.emplace_back()); });
}

bool Reader::read_message(od::value& v, ChatMessage& out) {
    static constexpr std::string_view kKeys[] = {"role", "content", "name", "tool_call_id", "tool_calls"};
    SeenKeys seen;
    bool ok = each_member(v, "struct ChatMessage", [&](std::string_view key, od::value& x) {
        const int k = key_index(key, kKeys);
        if (k >= 0 && !seen.add(static_cast<unsigned>(k))) return duplicate(key);
        bool fine = true;
        switch (k) {
            case 0: fine = read_role(x, out.role); break;
            case 1: fine = read_content(x, out.content); break;
            case 2:
                fine = optional(x, out.name, [&](od::value& y, std::string& s) { return read_string(y, s); });
                break;
            case 3:
                fine = optional(x, out.tool_call_id,
                                [&](od::value& y, std::string& s) { return read_string(y, s); });
                break;
            case 4:
                fine = optional(x, out.tool_calls, [&](od::value& y, std::vector<ToolCall>& l) {
                    return read_tool_calls(y, l);
                });
                break;
            default: fine = read_extra(key, x, out.extra); break;
        }
        return fine || at(key);
    });
    if (!ok) return false;
    if (!seen.has(0)) return missing("role");
    if (!seen.has(1)) out.content.value = MessageContent::Missing::Absent;
    dedupe(out.extra);
    return true;
}

bool Reader::read_role(od::value& v, MessageRole& out) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t != JType::string) return wrong_type(v, t, "variant identifier");
    std::string_view s;
    if (auto e = v.get_string().get(s)) return fail(e);
    if (s == "system")
        out = MessageRole::System;
    else if (s == "user")
        out = MessageRole::User;
    else if (s == "assistant")
        out = MessageRole::Assistant;
    else if (s == "tool")
        out = MessageRole::Tool;
    else if (s == "developer")
        out = MessageRole::Developer;
    else if (s == "function")
        out = MessageRole::Function;
    else {
        constexpr std::string_view kExpected =
            "expected one of `system`, `user`, `assistant`, `tool`, `developer`, `function`";
        return fail_quoting("unknown variant `" + quote_text(s) + "`, " + std::string(kExpected),
                            "unknown variant, " + std::string(kExpected));
    }
    return true;
}

bool Reader::read_content(od::value& v, MessageContent& out) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t == JType::string) return read_string(v, out.value.emplace<std::string>());
    if (t == JType::null) {
        out.value = MessageContent::Missing::Null;
        return null_value(v);
    }
    if (t == JType::array) {
        auto& parts = out.value.emplace<std::vector<ContentPart>>();
        if (each_element(v, "a sequence",
                         [&](od::value& item) { return read_part(item, parts.emplace_back()); })) {
            return true;
        }
        return untagged("MessageContent");
    }
    return untagged("MessageContent");
}

// The text of a key as written, its escapes decoded (without the parser's string buffer, so
// the key can still be read normally afterwards).
bool raw_key(od::field& f, std::string& out) {
    const char* p = f.key().raw();
    const char* q = p;
    while (*q != '"') q += (*q == '\\') ? 2 : 1;
    return decode_string(std::string_view(p, static_cast<std::size_t>(q - p)), out);
}

template <std::size_t N>
bool Reader::find_strings(od::object& obj, const std::string_view (&names)[N], std::string (&values)[N],
                          bool (&found)[N]) {
    std::string key;
    for (auto member : obj) {
        od::field f;
        if (auto e = std::move(member).get(f)) return fail(e);
        if (!raw_key(f, key)) return fail(simdjson::STRING_ERROR);
        const int k = key_index(key, names);
        if (k < 0) continue;
        const auto i = static_cast<std::size_t>(k);
        if (found[i]) return duplicate(key);
        found[i] = true;
        JType t{};
        if (!peek(f.value(), t)) return false;
        if (t != JType::string) continue;
        const std::string_view raw = trim_right(token_text(f.value()));
        if (raw.size() < 2 || !decode_string(raw.substr(1, raw.size() - 2), values[i]))
            return fail(simdjson::STRING_ERROR);
    }
    bool nonempty = false;
    if (auto e = obj.reset().get(nonempty)) return fail(e);
    return true;
}

bool Reader::read_part(od::value& v, ContentPart& out) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t != JType::object) return wrong_type(v, t, "internally tagged enum ContentPart");
    if (too_deep(v)) return fail(simdjson::DEPTH_ERROR);
    od::object obj;
    if (auto e = v.get_object().get(obj)) return fail(e);

    // "type" may come after the keys it gives a meaning to, so it is looked up first and the
    // part read in a second pass. The first pass unescapes nothing into the parser's buffer,
    // which holds each string of the body once.
    std::string type;
    bool have_type = false;
    std::string key;
    for (auto member : obj) {
        od::field f;
        if (auto e = std::move(member).get(f)) return fail(e);
        if (!raw_key(f, key)) return fail(simdjson::STRING_ERROR);
        if (key != "type") continue;
        if (have_type) return duplicate(key);
        have_type = true;
        if (!read_string(f.value(), type)) return at("type");
    }
    if (!have_type) return missing("type");
    bool nonempty = false;
    if (auto e = obj.reset().get(nonempty)) return fail(e);

    enum : unsigned { kText = 1, kImage = 2 };
    if (type == "text") {
        out.type = ContentPart::Type::Text;
    } else if (type == "image_url") {
        out.type = ContentPart::Type::ImageUrl;
    } else {
        out.type = ContentPart::Type::Other;
        return copy_object(obj, &out.raw.text);
    }
    SeenKeys seen;
    bool ok = members(obj, [&](std::string_view k, od::value& x) {
        if (k == "type") return skip(x);
        if (out.type == ContentPart::Type::Text && k == "text") {
            if (!seen.add(kText)) return duplicate(k);
            return read_string(x, out.text) || at(k);
        }
        if (out.type == ContentPart::Type::ImageUrl && k == "image_url") {
            if (!seen.add(kImage)) return duplicate(k);
            return read_image_url(x, out.image_url) || at(k);
        }
        return read_extra(k, x, out.extra);
    });
    if (!ok) return false;
    if (out.type == ContentPart::Type::Text && !seen.has(kText)) return missing("text");
    if (out.type == ContentPart::Type::ImageUrl && !seen.has(kImage)) return missing("image_url");
    dedupe(out.extra);
    return true;
}

bool Reader::read_image_url(od::value& v, ImageUrl& out) {
    static constexpr std::string_view kKeys[] = {"url", "detail"};
    unsigned seen = 0;
    bool ok = record(v, "struct ImageUrl", kKeys, out.extra, seen, [&](unsigned k, od::value& x) {
        return k == 0
                   ? read_string(x, out.url)
                   : optional(x, out.detail, [&](od::value& y, std::string& s) { return read_string(y, s); });
    });
    if (!ok) return false;
    if (!(seen & 1u)) return missing("url");
    return true;
}

bool Reader::read_tool_calls(od::value& v, std::vector<ToolCall>& out) {
    return each_element(v, "a sequence",
                        [&](od::value& item) { return read_tool_call(item, out.emplace_back()); });
}

// Fails with "missing field" for the first of `names` whose bit is not in `seen`.
template <std::size_t N>
bool all_present(unsigned seen, const std::string_view (&names)[N], std::string& missing_key) {
    for (std::size_t k = 0; k < N; ++k) {
        if (!((seen >> k) & 1u)) {
            missing_key = names[k];
            return false;
        }
    }
    return true;
}

// A call of type "function" is read; any other is kept whole, with its id.
bool Reader::read_tool_call(od::value& v, ToolCall& out) {
    static constexpr std::string_view kKeys[] = {"id", "type", "function"};
    static constexpr std::string_view kTags[] = {"type", "id"};
    JType t{};
    if (!peek(v, t)) return false;
    if (t != JType::object) return wrong_type(v, t, "struct ToolCall");
    if (too_deep(v)) return fail(simdjson::DEPTH_ERROR);
    od::object obj;
    if (auto e = v.get_object().get(obj)) return fail(e);
    std::string tags[2];
    bool found[2] = {false, false};
    if (!find_strings(obj, kTags, tags, found)) return false;
    if (tags[0] != "function") {
        out.id = std::move(tags[1]);
        return copy_object(obj, &out.raw.text);
    }
    unsigned seen = 0;
    bool ok = record_members(obj, kKeys, out.extra, seen, [&](unsigned k, od::value& x) {
        return k == 0   ? read_string(x, out.id)
               : k == 1 ? read_string(x, out.type)
                        : read_tool_call_function(x, out.function);
    });
    if (!ok) return false;
    std::string absent;
    return all_present(seen, kKeys, absent) || missing(absent);
}

bool Reader::read_tool_call_function(od::value& v, ToolCallFunction& out) {
    static constexpr std::string_view kKeys[] = {"name", "arguments"};
    unsigned seen = 0;
    bool ok = record(v, "struct ToolCallFunction", kKeys, out.extra, seen, [&](unsigned k, od::value& x) {
        return read_string(x, k == 0 ? out.name : out.arguments);
    });
    if (!ok) return false;
    std::string absent;
    return all_present(seen, kKeys, absent) || missing(absent);
}

bool Reader::read_tools(od::value& v, std::vector<Tool>& out) {
    return each_element(v, "a sequence",
                        [&](od::value& item) { return read_tool(item, out.emplace_back()); });
}

// A tool of type "function" is read; any other is kept whole.
bool Reader::read_tool(od::value& v, Tool& out) {
    static constexpr std::string_view kKeys[] = {"type", "function"};
    static constexpr std::string_view kTags[] = {"type"};
    JType t{};
    if (!peek(v, t)) return false;
    if (t != JType::object) return wrong_type(v, t, "struct Tool");
    if (too_deep(v)) return fail(simdjson::DEPTH_ERROR);
    od::object obj;
    if (auto e = v.get_object().get(obj)) return fail(e);
    std::string tags[1];
    bool found[1] = {false};
    if (!find_strings(obj, kTags, tags, found)) return false;
    if (tags[0] != "function") return copy_object(obj, &out.raw.text);
    unsigned seen = 0;
    bool ok = record_members(obj, kKeys, out.extra, seen, [&](unsigned k, od::value& x) {
        return k == 0 ? read_string(x, out.type) : read_tool_function(x, out.function);
    });
    if (!ok) return false;
    std::string absent;
    return all_present(seen, kKeys, absent) || missing(absent);
}

bool Reader::read_tool_function(od::value& v, ToolFunction& out) {
    static constexpr std::string_view kKeys[] = {"name", "description", "parameters"};
    unsigned seen = 0;
    bool ok = record(v, "struct ToolFunction", kKeys, out.extra, seen, [&](unsigned k, od::value& x) {
        switch (k) {
            case 0: return read_string(x, out.name);
            case 1:
                return optional(x, out.description,
                                [&](od::value& y, std::string& s) { return read_string(y, s); });
            default: return copy_json(x, &out.parameters.emplace().text);  // null is kept as sent
        }
    });
    if (!ok) return false;
    if (!(seen & 1u)) return missing("name");
    return true;
}

// A string, a choice of one function (read), or any other object (kept whole).
bool Reader::read_tool_choice(od::value& v, ToolChoice& out) {
    static constexpr std::string_view kTags[] = {"type"};
    JType t{};
    if (!peek(v, t)) return false;
    if (t == JType::string) return read_string(v, out.value.emplace<std::string>());
    if (t != JType::object) return untagged("ToolChoice");
    if (too_deep(v)) return fail(simdjson::DEPTH_ERROR);
    od::object obj;
    if (auto e = v.get_object().get(obj)) return fail(e);
    std::string tags[1];
    bool found[1] = {false};
    if (!find_strings(obj, kTags, tags, found)) return untagged("ToolChoice");
    if (tags[0] != "function") return copy_object(obj, &out.value.emplace<RawJson>().text);
    if (read_tool_choice_object(obj, out.value.emplace<ToolChoiceObject>())) return true;
    return untagged("ToolChoice");
}

bool Reader::read_tool_choice_object(od::object& obj, ToolChoiceObject& out) {
    static constexpr std::string_view kKeys[] = {"type", "function"};
    static constexpr std::string_view kFunctionKeys[] = {"name"};
    unsigned seen = 0;
    bool ok = record_members(obj, kKeys, out.extra, seen, [&](unsigned k, od::value& x) {
        if (k == 0) return read_string(x, out.type);
        unsigned fseen = 0;
        return record(x, "struct ToolChoiceFunction", kFunctionKeys, out.function.extra, fseen,
                      [&](unsigned, od::value& y) { return read_string(y, out.function.name); }) &&
               ((fseen & 1u) || missing("name"));
    });
    if (!ok) return false;
    std::string absent;
    return all_present(seen, kKeys, absent) || missing(absent);
}

bool Reader::read_stream_options(od::value& v, StreamOptions& out) {
    static constexpr std::string_view kKeys[] = {"include_usage"};
    unsigned seen = 0;
    return record(v, "struct StreamOptions", kKeys, out.extra, seen, [&](unsigned, od::value& x) {
        return optional(x, out.include_usage, [&](od::value& y, bool& b) { return read_bool(y, b); });
    });
}

}  // namespace types_detail

namespace {

using namespace types_detail;

// A thread keeps its buffers up to this size between requests; a larger body's are released.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;

// The padded copy of the body that simdjson reads and the parser, both reused by one thread.
struct ThreadBuffers {
    od::parser parser;
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;

    const char* load(std::string_view body) {
        const std::size_t need = body.size() + simdjson::SIMDJSON_PADDING;
        if (need > capacity) {
            // A conversation grows a little with every request; doubling keeps it from paying
            // for new buffers each time. The parser's own buffers grow along.
            const std::size_t cap = std::max({need, capacity * 2, std::size_t{4096}});
            data = std::make_unique_for_overwrite<char[]>(cap);
            capacity = cap;
            // On failure iterate() tries again and reports it.
            [[maybe_unused]] const error_code e = parser.allocate(cap);
        }
        if (!body.empty()) std::memcpy(data.get(), body.data(), body.size());
        std::memset(data.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);
        return data.get();
    }

    void release_if_large() {
        if (capacity <= kKeepCapacity) return;
        data.reset();
        capacity = 0;
        parser = od::parser{};
    }
};

ThreadBuffers& thread_buffers() {
    thread_local ThreadBuffers buffers;
    return buffers;
}

// Runs the complete check; returns the syntax error, if there is one.
std::optional<std::string> syntax_error(od::parser& parser, const char* data, std::size_t size,
                                        std::size_t capacity) {
    od::document doc;
    if (auto e = parser.iterate(data, size, capacity).get(doc)) return syntax_text(e);
    Reader checker(data);
    if (checker.check_document(doc)) return std::nullopt;
    return checker.syntax_message();
}

}  // namespace

std::expected<ChatCompletionRequest, ReadError> read_chat_request(std::string_view body) {
    ThreadBuffers& tb = thread_buffers();
    const char* data = tb.load(body);

    std::expected<ChatCompletionRequest, ReadError> result;
    od::document doc;
    if (auto e = tb.parser.iterate(data, body.size(), tb.capacity).get(doc)) {
        result = std::unexpected(ReadError{true, syntax_text(e), syntax_text(e)});
    } else {
        Reader reader(data);
        bool ok = reader.read_request(doc, *result);
        if (ok) {
            const char* rest = nullptr;
            if (!doc.current_location().get(rest)) {
                std::string text = syntax_text(simdjson::TRAILING_CONTENT) + " at " + line_column(data, rest);
                result = std::unexpected(ReadError{true, text, text});
            }
        }
        if (!ok) {
            std::string shape_error = reader.message();
            if (auto syntax = syntax_error(tb.parser, data, body.size(), tb.capacity)) {
                result = std::unexpected(ReadError{true, *syntax, std::move(*syntax)});
            } else {
                result = std::unexpected(ReadError{false, std::move(shape_error), reader.log_message()});
            }
        }
    }
    tb.release_if_large();
    return result;
}

}  // namespace tollmark
