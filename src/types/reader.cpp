#include "types/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "types/json_string.hpp"

namespace tollmark::types_detail {

// `s` cut to kQuoteLimit bytes at a character boundary (the input is valid UTF-8).
std::string quote_text(std::string_view s) {
    if (s.size() <= kQuoteLimit) return std::string(s);
    std::size_t n = kQuoteLimit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    std::string out(s.substr(0, n));
    out.append("...");
    return out;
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
    if (is_float_text(raw))
        return fail("invalid type: floating point `" + quote_text(raw) + "`, expected u32");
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

bool Reader::read_string_list(od::value& v, std::vector<std::string>& out) {
    return each_element(v, "a sequence",
                        [&](od::value& item) { return read_string(item, out.emplace_back()); });
}

bool Reader::read_stop(od::value& v, std::variant<std::string, std::vector<std::string>>& out) {
    JType t{};
    if (!peek(v, t)) return false;
    if (t == JType::string) return read_string(v, out.emplace<std::string>());
    return read_string_list(v, out.emplace<std::vector<std::string>>());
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

}  // namespace tollmark::types_detail
