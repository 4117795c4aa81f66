// The reader behind read_chat_request(): simdjson On-Demand values read into typed records, with
// the error texts clients see. Private to the types module (read.cpp maps the records,
// reader.cpp holds the primitives).
//
// On-Demand is lazy: it checks only what it is asked for, and a value nobody looks at is skipped
// unchecked. So this reader consumes every value it passes, one way or another: known keys
// through typed reads, everything else through copy_json(), which checks a value completely and,
// for the extra keys we keep, appends its compact text at the same time.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/writer.hpp"
#include "types/chat.hpp"

namespace tollmark::types_detail {

namespace od = simdjson::ondemand;
using JType = od::json_type;
using simdjson::error_code;

// Nesting limit of a body, simdjson's default: the parser keeps per-level state for this many
// levels, and copy_json() recurses once per level, so this also bounds the stack it uses.
constexpr int kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

// Whether entering the container `v` would go past kMaxDepth levels.
inline bool too_deep(od::value& v) { return v.current_depth() + 1 >= kMaxDepth; }

// Values quoted in error texts are cut to this many bytes.
constexpr std::size_t kQuoteLimit = 100;

inline std::string_view trim_right(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The raw text of the current token (for a document, of its root value).
inline std::string_view token_text(od::value& v) { return v.raw_json_token(); }
inline std::string_view token_text(od::document& doc) {
    std::string_view token;
    if (doc.raw_json_token().get(token)) return {};
    return token;
}

inline bool is_float_text(std::string_view number) {
    return number.find_first_of(".eE") != std::string_view::npos;
}

// `s` cut to kQuoteLimit bytes at a character boundary (the input is valid UTF-8).
std::string quote_text(std::string_view s);
// "line L column C" of `at` in the text that starts at `begin`.
std::string line_column(const char* begin, const char* at);
// The text of a syntax error as the reader reports it.
std::string syntax_text(error_code e);
// Extra keys are a map: a key given twice keeps its last value, in the place of the first.
void dedupe(ExtraFields& extra);

// Reads the records. Every read_* returns false on failure and leaves the text in `msg_`;
// callers on the way out add where it happened with at().
class Reader {
public:
    explicit Reader(const char* begin) : begin_(begin) {}

    bool read_request(od::document& doc, ChatCompletionRequest& out);
    // Checks the body completely; true when it is JSON. On false, message() is the syntax error.
    bool check_document(od::document& doc);

    // message() with where the check stopped, for a syntax error found by check_document().
    std::string syntax_message() const {
        if (!last_value_) return message();
        return message() + " near " + line_column(begin_, last_value_);
    }

    std::string message() const { return with_path(msg_); }
    // message() without the text values of the body that it may quote, for the log.
    std::string log_message() const { return with_path(log_msg_.empty() ? msg_ : log_msg_); }

private:
    std::string with_path(const std::string& text) const {
        std::string path;
        for (auto it = trail_.rbegin(); it != trail_.rend(); ++it) {
            if (!path.empty() && (it->empty() || it->front() != '[')) path.push_back('.');
            path.append(*it);
        }
        if (path.empty()) return text;
        return path + ": " + text;
    }

    bool fail(std::string text) {
        msg_ = std::move(text);
        log_msg_.clear();
        trail_.clear();
        return false;
    }
    // A failure whose text quotes a value of the body; `log_text` says the same without it.
    bool fail_quoting(std::string text, std::string log_text) {
        fail(std::move(text));
        log_msg_ = std::move(log_text);
        return false;
    }
    bool fail(error_code e) { return fail(syntax_text(e)); }
    bool at(std::string_view segment) {
        trail_.emplace_back(segment);
        return false;
    }
    bool at_index(std::size_t i) {
        trail_.push_back("[" + std::to_string(i) + "]");
        return false;
    }
    bool duplicate(std::string_view key) { return fail("duplicate field `" + std::string(key) + "`"); }
    bool missing(std::string_view key) { return fail("missing field `" + std::string(key) + "`"); }
    // Replaces the current failure by the untagged-value text. The inner reason is not kept:
    // the text is the same whichever variant came closest.
    bool untagged(std::string_view name) {
        return fail("data did not match any variant of untagged enum " + std::string(name));
    }

    template <class V>
    bool peek(V& v, JType& t) {
        if (auto e = v.type().get(t)) return fail(e);
        return true;
    }
    template <class V>
    bool describe(V& v, JType t, std::string& out);
    template <class V>
    bool wrong_type(V& v, JType t, std::string_view expected) {
        std::string what;
        if (!describe(v, t, what)) return false;
        std::string text = "invalid type: " + what + ", expected " + std::string(expected);
        if (t != JType::string) return fail(std::move(text));
        return fail_quoting(std::move(text), "invalid type: string, expected " + std::string(expected));
    }
    bool null_value(od::value& v) {
        bool is_null = false;
        if (auto e = v.is_null().get(is_null)) return fail(e);
        if (!is_null) return fail(simdjson::N_ATOM_ERROR);
        return true;
    }

    // A JSON null counts as absent for optional keys: `out` is reset and nothing is read.
    template <class T, class ReadFn>
    bool optional(od::value& v, std::optional<T>& out, ReadFn read) {
        JType t{};
        if (!peek(v, t)) return false;
        if (t == JType::null) {
            out.reset();
            return null_value(v);
        }
        out.emplace();
        return read(v, *out);
    }

    // The string values of `names` in an object, read before the object itself (a tag such as
    // "type" may come after the keys it gives a meaning to). Decoded from the raw text, so the
    // object can then be read normally; a value that is not a string is left empty, and
    // `found` says which names were there. A repeated name fails.
    template <std::size_t N>
    bool find_strings(od::object& obj, const std::string_view (&names)[N], std::string (&values)[N],
                      bool (&found)[N]);

    bool copy_json(od::value& v, std::string* out);
    bool copy_object(od::object& obj, std::string* out);
    bool skip(od::value& v) { return copy_json(v, nullptr); }
    bool read_extra(std::string_view key, od::value& v, ExtraFields& extra);

    bool read_string(od::value& v, std::string& out);
    bool read_bool(od::value& v, bool& out);
    bool read_f32(od::value& v, float& out);
    bool read_u32(od::value& v, std::uint32_t& out);
    bool read_string_list(od::value& v, std::vector<std::string>& out);
    bool read_stop(od::value& v, std::variant<std::string, std::vector<std::string>>& out);

    bool read_messages(od::value& v, std::vector<ChatMessage>& out);
    bool read_message(od::value& v, ChatMessage& out);
    bool read_role(od::value& v, MessageRole& out);
    bool read_content(od::value& v, MessageContent& out);
    bool read_part(od::value& v, ContentPart& out);
    bool read_image_url(od::value& v, ImageUrl& out);
    bool read_tool_calls(od::value& v, std::vector<ToolCall>& out);
    bool read_tool_call(od::value& v, ToolCall& out);
    bool read_tool_call_function(od::value& v, ToolCallFunction& out);
    bool read_tools(od::value& v, std::vector<Tool>& out);
    bool read_tool(od::value& v, Tool& out);
    bool read_tool_function(od::value& v, ToolFunction& out);
    bool read_tool_choice(od::value& v, ToolChoice& out);
    bool read_tool_choice_object(od::object& obj, ToolChoiceObject& out);
    bool read_stream_options(od::value& v, StreamOptions& out);

    template <class Fn>
    bool each_element(od::value& v, std::string_view expected, Fn fn);
    // Calls fn(key, value) for each member; `expected` names the record for a wrong type.
    template <class Fn>
    bool each_member(od::value& v, std::string_view expected, Fn fn);
    template <class Fn>
    bool members(od::object& obj, Fn fn);
    // The members of a record with the known keys `names`: fn(index, value) for a known key
    // (a repeated one fails), kept in `extra` otherwise.
    template <std::size_t N, class Fn>
    bool record(od::value& v, std::string_view expected, const std::string_view (&names)[N],
                ExtraFields& extra, unsigned& seen, Fn fn);
    // The same for an object already opened.
    template <std::size_t N, class Fn>
    bool record_members(od::object& obj, const std::string_view (&names)[N], ExtraFields& extra,
                        unsigned& seen, Fn fn);

    const char* begin_;
    const char* last_value_ = nullptr;  // start of the value checked last, for syntax positions
    std::string msg_;
    std::string log_msg_;             // empty: msg_ quotes nothing of the body
    std::vector<std::string> trail_;  // where the failure happened, innermost first
};

template <class V>
bool Reader::describe(V& v, JType t, std::string& out) {
    switch (t) {
        case JType::object: out = "map"; return true;
        case JType::array: out = "sequence"; return true;
        case JType::null: {
            bool is_null = false;
            if (auto e = v.is_null().get(is_null)) return fail(e);
            if (!is_null) return fail(simdjson::N_ATOM_ERROR);
            out = "null";
            return true;
        }
        case JType::boolean: {
            bool b = false;
            if (auto e = v.get_bool().get(b)) return fail(e);
            out = b ? "boolean `true`" : "boolean `false`";
            return true;
        }
        case JType::number: {
            std::string_view raw = trim_right(token_text(v));
            double d;
            if (auto e = v.get_double().get(d)) return fail(e);
            out = is_float_text(raw) ? "floating point `" : "integer `";
            out.append(quote_text(raw));
            out.push_back('`');
            return true;
        }
        case JType::string: {
            std::string_view s;
            if (auto e = v.get_string().get(s)) return fail(e);
            out = "string \"";
            json::append_escaped(out, quote_text(s));
            out.push_back('"');
            return true;
        }
    }
    return fail(simdjson::TAPE_ERROR);
}

template <class Fn>
bool Reader::each_element(od::value& v, std::string_view expected, Fn fn) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t != JType::array) return wrong_type(v, t, expected);
    od::array arr;
    if (auto e = v.get_array().get(arr)) return fail(e);
    std::size_t i = 0;
    for (auto element : arr) {
        od::value item;
        if (auto e = std::move(element).get(item)) return fail(e);
        if (!fn(item)) return at_index(i);
        ++i;
    }
    return true;
}

template <class Fn>
bool Reader::each_member(od::value& v, std::string_view expected, Fn fn) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t != JType::object) return wrong_type(v, t, expected);
    od::object obj;
    if (auto e = v.get_object().get(obj)) return fail(e);
    return members(obj, fn);
}

template <class Fn>
bool Reader::members(od::object& obj, Fn fn) {
    for (auto member : obj) {
        od::field f;
        if (auto e = std::move(member).get(f)) return fail(e);
        std::string_view key;
        if (auto e = f.unescaped_key().get(key)) return fail(e);
        if (!fn(key, f.value())) return false;
    }
    return true;
}

// Known keys of one object, for spotting one given twice.
class SeenKeys {
public:
    // False when `bit` was seen before.
    bool add(unsigned bit) {
        const unsigned mask = 1u << bit;
        if (seen_ & mask) return false;
        seen_ |= mask;
        return true;
    }
    bool has(unsigned bit) const { return (seen_ >> bit) & 1u; }
    unsigned bits() const { return seen_; }

private:
    unsigned seen_ = 0;
};

// Index of `key` in `names`, or -1.
template <std::size_t N>
int key_index(std::string_view key, const std::string_view (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (key == names[i]) return static_cast<int>(i);
    }
    return -1;
}

template <std::size_t N, class Fn>
bool Reader::record(od::value& v, std::string_view expected, const std::string_view (&names)[N],
                    ExtraFields& extra, unsigned& seen, Fn fn) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t != JType::object) return wrong_type(v, t, expected);
    od::object obj;
    if (auto e = v.get_object().get(obj)) return fail(e);
    return record_members(obj, names, extra, seen, fn);
}

template <std::size_t N, class Fn>
bool Reader::record_members(od::object& obj, const std::string_view (&names)[N], ExtraFields& extra,
                            unsigned& seen, Fn fn) {
    SeenKeys keys;
    bool ok = members(obj, [&](std::string_view key, od::value& x) {
        const int k = key_index(key, names);
        if (k < 0) return read_extra(key, x, extra);
        if (!keys.add(static_cast<unsigned>(k))) return duplicate(key);
        return fn(static_cast<unsigned>(k), x) || at(key);
    });
    seen = keys.bits();
    if (ok) dedupe(extra);
    return ok;
}

}  // namespace tollmark::types_detail
