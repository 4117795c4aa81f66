// Reading a chat-completion request with simdjson's On-Demand API.
//
// On-Demand is lazy: it checks only what it is asked for, and a value nobody looks at is skipped
// unchecked. So this reader consumes every value it passes, one way or another: known keys
// through typed reads, everything else through copy_json(), which checks a value completely and,
// for the extra keys we keep, appends its compact text at the same time. A read that fails is
// followed by one complete check of the body, which tells text that is not JSON at all (a syntax
// error) from JSON of the wrong shape; the order in which the problems occur does not matter.
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

#include "json/writer.hpp"
#include "types/chat.hpp"
#include "util/ascii.hpp"

namespace tollmark {
namespace {

namespace od = simdjson::ondemand;
using JType = od::json_type;
using simdjson::error_code;

// Nesting limit of a body, simdjson's default: the parser keeps per-level state for this many
// levels, and copy_json() recurses once per level, so this also bounds the stack it uses.
constexpr int kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

// Whether entering the container `v` would go past kMaxDepth levels.
bool too_deep(od::value& v) { return v.current_depth() + 1 >= kMaxDepth; }

// A thread keeps its buffers up to this size between requests; a larger body's are released.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;
// Values quoted in error texts are cut to this many bytes.
constexpr std::size_t kQuoteLimit = 100;

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The raw text of the current token (for a document, of its root value).
std::string_view token_text(od::value& v) { return v.raw_json_token(); }
std::string_view token_text(od::document& doc) {
    std::string_view token;
    if (doc.raw_json_token().get(token)) return {};
    return token;
}

bool is_float_text(std::string_view number) {
    return number.find_first_of(".eE") != std::string_view::npos;
}

// `s` cut to kQuoteLimit bytes at a character boundary (the input is valid UTF-8).
std::string quote_text(std::string_view s) {
    if (s.size() <= kQuoteLimit) return std::string(s);
    std::size_t n = kQuoteLimit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    std::string out(s.substr(0, n));
    out.append("...");
    return out;
}


// The code unit of four hex digits at `p`, or -1.
int hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = ascii::hex_value(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

char* put_utf8(char* d, std::uint32_t cp) {
    if (cp < 0x80) {
        *d++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *d++ = static_cast<char>(0xC0 | (cp >> 6));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *d++ = static_cast<char>(0xE0 | (cp >> 12));
        *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *d++ = static_cast<char>(0xF0 | (cp >> 18));
        *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return d;
}

// What each one-letter escape stands for ('\n' for 'n'); 0 for letters that are not escapes.
constexpr auto make_simple_escapes() {
    struct T { char v[256]; } t{};
    t.v[static_cast<unsigned char>('"')] = '"';
    t.v[static_cast<unsigned char>('\\')] = '\\';
    t.v[static_cast<unsigned char>('/')] = '/';
    t.v[static_cast<unsigned char>('b')] = '\b';
    t.v[static_cast<unsigned char>('f')] = '\f';
    t.v[static_cast<unsigned char>('n')] = '\n';
    t.v[static_cast<unsigned char>('r')] = '\r';
    t.v[static_cast<unsigned char>('t')] = '\t';
    return t;
}
constexpr auto kSimpleEscape = make_simple_escapes();

// Decodes the escape at `p` (a backslash) into `d`; advances both. False for a bad escape or a
// lone surrogate.
inline bool decode_escape(const char*& p, const char* end, char*& d) {
    if (end - p < 2) return false;
    const char e = p[1];
    if (e != 'u') {
        const char simple = kSimpleEscape.v[static_cast<unsigned char>(e)];
        if (simple == 0) return false;
        *d++ = simple;
        p += 2;
        return true;
    }
    const int unit = end - p >= 6 ? hex4(p + 2) : -1;
    if (unit < 0) return false;
    p += 6;
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = (end - p >= 6 && p[0] == '\\' && p[1] == 'u') ? hex4(p + 2) : -1;
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return false;
    }
    d = put_utf8(d, cp);
    return true;
}

#if defined(__SSE2__)
inline unsigned backslash_mask16(const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
}

inline void copy16(char* d, const char* p) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline void copy64(char* d, const char* p) {
    copy16(d, p);
    copy16(d + 16, p + 16);
    copy16(d + 32, p + 32);
    copy16(d + 48, p + 48);
}
#endif

// Decodes the inside of a JSON string (between its quotes) straight into `out`, which saves
// simdjson's own copy of long texts. False for a bad escape or a lone surrogate; UTF-8 and raw
// control characters were checked when simdjson indexed the body.
//
// The decoded text is never longer than `raw`, and the output never runs ahead of the input, so
// block copies that write up to 64 bytes past the output position stay inside `out` as long as
// as many input bytes are left. Like the writer, a 64-byte chunk takes one branch on "any
// backslash here" and its escapes are then walked through the bit mask, since text full of code
// would otherwise mispredict that branch about once per escape.
bool decode_string(std::string_view raw, std::string& out) {
    bool ok = true;
    out.resize_and_overwrite(raw.size(), [&](char* buf, std::size_t) {
        const char* p = raw.data();
        const char* const end = p + raw.size();
        char* d = buf;
#if defined(__SSE2__)
        while (end - p >= 128) {
            std::uint64_t mask = std::uint64_t{backslash_mask16(p)} |
                                 (std::uint64_t{backslash_mask16(p + 16)} << 16) |
                                 (std::uint64_t{backslash_mask16(p + 32)} << 32) |
                                 (std::uint64_t{backslash_mask16(p + 48)} << 48);
            const char* const chunk = p;
            unsigned pos = 0;  // input consumed in this chunk; may pass 64 when an escape crosses it
            while (mask != 0) {
                const unsigned k = static_cast<unsigned>(__builtin_ctzll(mask));
                copy64(d, chunk + pos);
                d += k - pos;
                const char* q = chunk + k;
                if (!decode_escape(q, end, d)) {
                    ok = false;
                    return static_cast<std::size_t>(d - buf);
                }
                pos = static_cast<unsigned>(q - chunk);
                // A backslash inside the escape just read ("\\", a low surrogate) starts nothing.
                mask = pos >= 64 ? 0 : mask & (~std::uint64_t{0} << pos);
            }
            if (pos < 64) {
                copy64(d, chunk + pos);
                d += 64 - pos;
                pos = 64;
            }
            p = chunk + pos;
        }
        while (end - p >= 16) {
            const unsigned mask = backslash_mask16(p);
            copy16(d, p);
            if (mask == 0) {
                p += 16;
                d += 16;
                continue;
            }
            const unsigned clean = static_cast<unsigned>(__builtin_ctz(mask));
            p += clean;
            d += clean;
            if (!decode_escape(p, end, d)) {
                ok = false;
                return static_cast<std::size_t>(d - buf);
            }
        }
#endif
        while (p < end) {
            if (*p != '\\') {
                *d++ = *p++;
            } else if (!decode_escape(p, end, d)) {
                ok = false;
                break;
            }
        }
        return static_cast<std::size_t>(d - buf);
    });
    return ok;
}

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

std::string line_column(const char* begin, const char* at) {
    std::size_t line = 1;
    const char* line_start = begin;
    for (const char* p = begin; p < at; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

std::string syntax_text(error_code e) {
    switch (e) {
        case simdjson::EMPTY: return "EOF while parsing a value: the body holds no JSON";
        case simdjson::UTF8_ERROR: return "the body is not valid UTF-8";
        case simdjson::UNESCAPED_CHARS: return "control character in a string that must be escaped";
        case simdjson::UNCLOSED_STRING: return "EOF while parsing a string";
        case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "EOF while parsing an object or array";
        case simdjson::TRAILING_CONTENT: return "trailing characters after the JSON value";
        case simdjson::DEPTH_ERROR: return "nesting deeper than 1024 levels";
        case simdjson::STRING_ERROR: return "invalid string: bad escape or lone surrogate";
        case simdjson::NUMBER_ERROR: return "invalid number";
        case simdjson::INCORRECT_TYPE:
        case simdjson::T_ATOM_ERROR:
        case simdjson::F_ATOM_ERROR:
        case simdjson::N_ATOM_ERROR: return "expected value";
        case simdjson::TAPE_ERROR: return "malformed JSON: missing or extra comma, colon, brace or bracket";
        default: return simdjson::error_message(e);
    }
}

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
    bool read_tool_choice_object(od::value& v, ToolChoiceObject& out);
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

    const char* begin_;
    const char* last_value_ = nullptr;  // start of the value checked last, for syntax positions
    std::string msg_;
    std::string log_msg_;  // empty: msg_ quotes nothing of the body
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

bool Reader::copy_json(od::value& v, std::string* out) {
    JType t{};
    if (!peek(v, t)) return false;
    last_value_ = v.raw_json_token().data();
    switch (t) {
        case JType::object: {
            if (too_deep(v)) return fail(simdjson::DEPTH_ERROR);
            od::object obj;
            if (auto e = v.get_object().get(obj)) return fail(e);
            return copy_object(obj, out);
        }
        case JType::array: {
            if (too_deep(v)) return fail(simdjson::DEPTH_ERROR);
            od::array arr;
            if (auto e = v.get_array().get(arr)) return fail(e);
            if (out) out->push_back('[');
            bool first = true;
            for (auto element : arr) {
                od::value item;
                if (auto e = std::move(element).get(item)) return fail(e);
                if (out && !first) out->push_back(',');
                first = false;
                if (!copy_json(item, out)) return false;
            }
            if (out) out->push_back(']');
            return true;
        }
        case JType::string: {
            // The text is kept as the client escaped it; reading it checks the escapes.
            std::string_view raw = trim_right(v.raw_json_token());
            std::string_view s;
            if (auto e = v.get_string().get(s)) return fail(e);
            if (out) out->append(raw);
            return true;
        }
        case JType::number: {
            // The number's own text is kept, so nothing is lost to a round through double.
            std::string_view raw = trim_right(v.raw_json_token());
            double d;
            if (auto e = v.get_double().get(d)) return fail(e);
            if (out) out->append(raw);
            return true;
        }
        case JType::boolean: {
            bool b = false;
            if (auto e = v.get_bool().get(b)) return fail(e);
            if (out) out->append(b ? "true" : "false");
            return true;
        }
        case JType::null:
            if (!null_value(v)) return false;
            if (out) out->append("null");
            return true;
    }
    return fail(simdjson::TAPE_ERROR);
}

bool Reader::copy_object(od::object& obj, std::string* out) {
    if (out) out->push_back('{');
    bool first = true;
    for (auto member : obj) {
        od::field f;
        if (auto e = std::move(member).get(f)) return fail(e);
        std::string_view key;
        if (auto e = f.unescaped_key().get(key)) return fail(e);
        if (out) {
            if (!first) out->push_back(',');
            json::append_string(*out, key);
            out->push_back(':');
        }
        first = false;
        if (!copy_json(f.value(), out)) return false;
    }
    if (out) out->push_back('}');
    return true;
}

bool Reader::read_extra(std::string_view key, od::value& v, ExtraFields& extra) {
    auto& [name, value] = extra.emplace_back();
    name.assign(key);
    return copy_json(v, &value.text);
}

// Extra keys are a map: a key given twice keeps its last value, in the place of the first.
void dedupe(ExtraFields& extra) {
    if (extra.size() < 2) return;
    std::vector<bool> dropped(extra.size(), false);
    bool any = false;
    auto merge = [&](std::size_t first, std::size_t later) {
        extra[first].second = std::move(extra[later].second);
        dropped[later] = true;
        any = true;
    };
    if (extra.size() <= 16) {
        for (std::size_t i = 1; i < extra.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (!dropped[j] && extra[j].first == extra[i].first) {
                    merge(j, i);
                    break;
                }
            }
        }
    } else {
        std::unordered_map<std::string_view, std::size_t> first_of;
        first_of.reserve(extra.size());
        for (std::size_t i = 0; i < extra.size(); ++i) {
            auto [it, fresh] = first_of.try_emplace(extra[i].first, i);
            if (!fresh) merge(it->second, i);
        }
    }
    if (!any) return;
    std::size_t w = 0;
    for (std::size_t i = 0; i < extra.size(); ++i) {
        if (dropped[i]) continue;
        if (w != i) extra[w] = std::move(extra[i]);
        ++w;
    }
    extra.resize(w);
}

bool Reader::read_string(od::value& v, std::string& out) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t != JType::string) return wrong_type(v, t, "a string");
    // The token runs from the opening quote to the next token; its last non-blank byte is the
    // closing quote, as simdjson found string boundaries when it indexed the body.
    const std::string_view token = trim_right(v.raw_json_token());
    od::raw_json_string consumed;
    if (auto e = v.get_raw_json_string().get(consumed)) return fail(e);
    if (token.size() < 2 || token.back() != '"' || !decode_string(token.substr(1, token.size() - 2), out)) {
        return fail(simdjson::STRING_ERROR);
    }
    return true;
}

bool Reader::read_bool(od::value& v, bool& out) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t != JType::boolean) return wrong_type(v, t, "a boolean");
    if (auto e = v.get_bool().get(out)) return fail(e);
    return true;
}

bool Reader::read_f32(od::value& v, float& out) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t != JType::number) return wrong_type(v, t, "f32");
    std::string_view raw = trim_right(v.raw_json_token());
    double d;
    if (auto e = v.get_double().get(d)) return fail(e);
    // Rounded once, from the decimal text, rather than through double.
    float f;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), f);
    if (ec == std::errc{} && end == raw.data() + raw.size()) {
        out = f;
        return true;
    }
    // from_chars also refuses values that underflow; those become zero or a subnormal. One that
    // overflows would become infinity, which JSON cannot carry on, so it is refused.
    if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) {
        return fail("invalid value: number `" + quote_text(raw) + "` is out of range for f32");
    }
    out = static_cast<float>(d);
    return true;
}

bool Reader::read_u32(od::value& v, std::uint32_t& out) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t != JType::number) return wrong_type(v, t, "u32");
    std::string_view raw = trim_right(v.raw_json_token());
    double d;
    if (auto e = v.get_double().get(d)) return fail(e);
    if (is_float_text(raw)) return fail("invalid type: floating point `" + quote_text(raw) + "`, expected u32");
    if (raw == "-0") {
        out = 0;
        return true;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    if (raw.front() == '-' || ec != std::errc{} || end != raw.data() + raw.size() ||
        n > std::numeric_limits<std::uint32_t>::max()) {
        return fail("invalid value: integer `" + quote_text(raw) + "`, expected u32");
    }
    out = static_cast<std::uint32_t>(n);
    return true;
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

bool Reader::read_string_list(od::value& v, std::vector<std::string>& out) {
    return each_element(v, "a sequence", [&](od::value& item) { return read_string(item, out.emplace_back()); });
}

bool Reader::read_stop(od::value& v, std::variant<std::string, std::vector<std::string>>& out) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t == JType::string) return read_string(v, out.emplace<std::string>());
    return read_string_list(v, out.emplace<std::vector<std::string>>());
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
    SeenKeys keys;
    bool ok = each_member(v, expected, [&](std::string_view key, od::value& x) {
        const int k = key_index(key, names);
        if (k < 0) return read_extra(key, x, extra);
        if (!keys.add(static_cast<unsigned>(k))) return duplicate(key);
        return fn(static_cast<unsigned>(k), x) || at(key);
    });
    seen = keys.bits();
    if (ok) dedupe(extra);
    return ok;
}

bool Reader::read_request(od::document& doc, ChatCompletionRequest& out) {
    static constexpr std::string_view kKeys[] = {"model",  "messages",       "temperature", "top_p",       "max_tokens",
                                                 "stream", "stream_options", "tools",       "tool_choice", "stop"};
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
            case 2: ok = optional(v, out.temperature, [&](od::value& x, float& f32) { return read_f32(x, f32); }); break;
            case 3: ok = optional(v, out.top_p, [&](od::value& x, float& f32) { return read_f32(x, f32); }); break;
            case 4: ok = optional(v, out.max_tokens, [&](od::value& x, std::uint32_t& n) { return read_u32(x, n); }); break;
            case 5: ok = optional(v, out.stream, [&](od::value& x, bool& b) { return read_bool(x, b); }); break;
            case 6: ok = optional(v, out.stream_options, [&](od::value& x, StreamOptions& o) { return read_stream_options(x, o); }); break;
            case 7: ok = optional(v, out.tools, [&](od::value& x, std::vector<Tool>& l) { return read_tools(x, l); }); break;
            case 8: ok = optional(v, out.tool_choice, [&](od::value& x, ToolChoice& c) { return read_tool_choice(x, c); }); break;
            case 9: ok = optional(v, out.stop, [&](od::value& x, auto& stop) { return read_stop(x, stop); }); break;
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
    return each_element(v, "a sequence", [&](od::value& item) { return read_message(item, out.emplace_back()); });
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
            case 2: fine = optional(x, out.name, [&](od::value& y, std::string& s) { return read_string(y, s); }); break;
            case 3: fine = optional(x, out.tool_call_id, [&](od::value& y, std::string& s) { return read_string(y, s); }); break;
            case 4: fine = optional(x, out.tool_calls, [&](od::value& y, std::vector<ToolCall>& l) { return read_tool_calls(y, l); }); break;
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
    if (s == "system") out = MessageRole::System;
    else if (s == "user") out = MessageRole::User;
    else if (s == "assistant") out = MessageRole::Assistant;
    else if (s == "tool") out = MessageRole::Tool;
    else if (s == "developer") out = MessageRole::Developer;
    else if (s == "function") out = MessageRole::Function;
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
        if (each_element(v, "a sequence", [&](od::value& item) { return read_part(item, parts.emplace_back()); })) {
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
        return k == 0 ? read_string(x, out.url)
                      : optional(x, out.detail, [&](od::value& y, std::string& s) { return read_string(y, s); });
    });
    if (!ok) return false;
    if (!(seen & 1u)) return missing("url");
    return true;
}

bool Reader::read_tool_calls(od::value& v, std::vector<ToolCall>& out) {
    return each_element(v, "a sequence", [&](od::value& item) { return read_tool_call(item, out.emplace_back()); });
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

bool Reader::read_tool_call(od::value& v, ToolCall& out) {
    static constexpr std::string_view kKeys[] = {"id", "type", "function"};
    unsigned seen = 0;
    bool ok = record(v, "struct ToolCall", kKeys, out.extra, seen, [&](unsigned k, od::value& x) {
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
    bool ok = record(v, "struct ToolCallFunction", kKeys, out.extra, seen,
                     [&](unsigned k, od::value& x) { return read_string(x, k == 0 ? out.name : out.arguments); });
    if (!ok) return false;
    std::string absent;
    return all_present(seen, kKeys, absent) || missing(absent);
}

bool Reader::read_tools(od::value& v, std::vector<Tool>& out) {
    return each_element(v, "a sequence", [&](od::value& item) { return read_tool(item, out.emplace_back()); });
}

bool Reader::read_tool(od::value& v, Tool& out) {
    static constexpr std::string_view kKeys[] = {"type", "function"};
    unsigned seen = 0;
    bool ok = record(v, "struct Tool", kKeys, out.extra, seen, [&](unsigned k, od::value& x) {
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
            case 1: return optional(x, out.description, [&](od::value& y, std::string& s) { return read_string(y, s); });
            default: return copy_json(x, &out.parameters.emplace().text);  // null is kept as sent
        }
    });
    if (!ok) return false;
    if (!(seen & 1u)) return missing("name");
    return true;
}

bool Reader::read_tool_choice(od::value& v, ToolChoice& out) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t == JType::string) return read_string(v, out.value.emplace<std::string>());
    if (t == JType::object) {
        if (read_tool_choice_object(v, out.value.emplace<ToolChoiceObject>())) return true;
        return untagged("ToolChoice");
    }
    return untagged("ToolChoice");
}

bool Reader::read_tool_choice_object(od::value& v, ToolChoiceObject& out) {
    static constexpr std::string_view kKeys[] = {"type", "function"};
    static constexpr std::string_view kFunctionKeys[] = {"name"};
    unsigned seen = 0;
    bool ok = record(v, "struct ToolChoiceObject", kKeys, out.extra, seen, [&](unsigned k, od::value& x) {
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

bool Reader::check_document(od::document& doc) {
    JType t{};
    if (!peek(doc, t)) return false;
    last_value_ = token_text(doc).data();
    if (t == JType::object || t == JType::array) {
        od::value root;
        if (auto e = doc.get_value().get(root)) return fail(e);
        if (!copy_json(root, nullptr)) return false;
    } else {
        std::string ignored;
        if (!describe(doc, t, ignored)) return false;
    }
    const char* rest = nullptr;
    if (!doc.current_location().get(rest)) {
        last_value_ = nullptr;
        return fail(syntax_text(simdjson::TRAILING_CONTENT) + " at " + line_column(begin_, rest));
    }
    return true;
}

// Runs the complete check; returns the syntax error, if there is one.
std::optional<std::string> syntax_error(od::parser& parser, const char* data, std::size_t size, std::size_t capacity) {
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
