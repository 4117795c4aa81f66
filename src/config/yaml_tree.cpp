// What the YAML tree means: positions in the text, the core schema's reading of scalars, the
// identity of mapping keys, and how nodes and keys are named in error texts.
#include "config/yaml_tree.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "error/error.hpp"

namespace tollmark::config_detail {

// ---------------------------------------------------------------------------------------------
// Positions

std::string where(Pos p) { return fmt::format("at line {} column {}", p.line, p.column); }

// Line and column (in characters) of a byte offset, for errors found before yaml-cpp runs.
Pos pos_at(std::string_view text, std::size_t offset) {
    Pos p{1, 1};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++p.line;
            p.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++p.column;
        }
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// Scalars by the YAML 1.2 core schema

namespace {

bool all_of_digits(std::string_view s, int base) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [base](char c) {
        if (base == 8) return c >= '0' && c <= '7';
        if (base == 10) return c >= '0' && c <= '9';
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// `digits` is known to hold only digits of `base`.
void int_from_digits(std::string_view digits, int base, Scalar& out) {
    out.type = Scalar::Type::Int;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.magnitude, base);
    if (ec == std::errc::result_out_of_range) {
        out.too_big = true;
        out.number = std::numeric_limits<double>::infinity();
    } else {
        out.number = static_cast<double>(out.magnitude);
    }
    if (out.negative) out.number = -out.number;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t int_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

Scalar resolve(const YamlNode& n) {
    Scalar r;
    if (n.kind == YamlNode::Kind::Null) {
        r.type = Scalar::Type::Null;
        return r;
    }
    if (n.kind != YamlNode::Kind::Scalar || n.style == YamlNode::Style::Str) return r;
    std::string_view s = n.text;
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        r.type = Scalar::Type::Null;
        return r;
    }
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        r.type = Scalar::Type::Bool;
        r.boolean = s[0] == 't' || s[0] == 'T';
        return r;
    }
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of_digits(s.substr(2), 16)) {
        int_from_digits(s.substr(2), 16, r);
        return r;
    }
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of_digits(s.substr(2), 8)) {
        int_from_digits(s.substr(2), 8, r);
        return r;
    }
    {
        std::string_view digits = s;
        bool negative = false;
        if (digits[0] == '-' || digits[0] == '+') {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        if (all_of_digits(digits, 10)) {
            r.negative = negative;
            int_from_digits(digits, 10, r);
            return r;
        }
    }
    {
        std::string_view t = s;
        bool negative = false;
        if (t[0] == '-' || t[0] == '+') {
            negative = t[0] == '-';
            t.remove_prefix(1);
        }
        if (t == ".inf" || t == ".Inf" || t == ".INF") {
            r.type = Scalar::Type::Float;
            r.number =
                negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            return r;
        }
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        r.type = Scalar::Type::Float;
        r.number = std::numeric_limits<double>::quiet_NaN();
        return r;
    }
    if (is_core_float(s)) {
        r.type = Scalar::Type::Float;
        std::string_view t = s[0] == '+' ? s.substr(1) : s;
        const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), r.number);
        if (ec == std::errc::result_out_of_range) {
            // Too large or too small for a double: infinity or zero, by the exponent's sign.
            const auto e = t.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
            r.number = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            if (t[0] == '-') r.number = -r.number;
        }
        return r;
    }
    return r;
}

namespace {

std::string scalar_id(const YamlNode& n) {
    const Scalar s = resolve(n);
    switch (s.type) {
        case Scalar::Type::Null: return "~";
        case Scalar::Type::Bool: return s.boolean ? "b1" : "b0";
        case Scalar::Type::Int:
            if (s.too_big) return "I" + n.text;
            return fmt::format("i{}{}", s.negative && s.magnitude ? "-" : "", s.magnitude);
        case Scalar::Type::Float:
            if (std::isnan(s.number)) return "fnan";
            return fmt::format("f{}", s.number);
        case Scalar::Type::String: break;
    }
    return "s" + n.text;
}

// Appends a self-delimiting form of `n`: scalars with their length, collections with their
// size, so that different keys never produce the same text. Kept lean: the recursion runs
// inside yaml-cpp's own for a complex key.
void append_key_id(const YamlNode& n, std::string& out) {
    if (n.kind == YamlNode::Kind::Sequence || n.kind == YamlNode::Kind::Mapping) {
        out += n.kind == YamlNode::Kind::Sequence ? '[' : '{';
        out += std::to_string(n.children.size());
        out += ':';
        for (const auto& c : n.children) append_key_id(*c, out);
        return;
    }
    const std::string id = n.kind == YamlNode::Kind::Null ? std::string("~") : scalar_id(n);
    out += std::to_string(id.size());
    out += ':';
    out += id;
}

}  // namespace

// Identity of a mapping key, for repeated keys and merges: two keys are the same when they
// resolve to the same value ("1" and 0x1 are the same integer; "1" quoted is a string).
std::string key_id(const YamlNode& n) {
    std::string out;
    append_key_id(n, out);
    return out;
}

std::string_view describe(const YamlNode& n) {
    switch (n.kind) {
        case YamlNode::Kind::Null: return "null";
        case YamlNode::Kind::Sequence: return "a sequence";
        case YamlNode::Kind::Mapping: return "a mapping";
        case YamlNode::Kind::Scalar: break;
    }
    switch (resolve(n).type) {
        case Scalar::Type::Null: return "null";
        case Scalar::Type::Bool: return "a boolean";
        case Scalar::Type::Int: return "an integer";
        case Scalar::Type::Float: return "a float";
        case Scalar::Type::String: return "a string";
    }
    return "a string";
}

namespace {

// A key as it appears in an error's path: plain names as they are, anything else quoted and
// cut short.
std::string key_label(const YamlNode* key) {
    if (key == nullptr || key->kind != YamlNode::Kind::Scalar) return "?";
    const std::string& t = key->text;
    const bool simple = !t.empty() && t.size() <= 64 && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
    if (simple) return t;
    std::string_view v = t;
    if (v.size() > 64) {
        std::size_t cut = 64;
        while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
        return debug_quote(v.substr(0, cut)) + "...";
    }
    return debug_quote(v);
}

}  // namespace

void append_key(std::string& path, const YamlNode* key) {
    if (!path.empty()) path += '.';
    path += key_label(key);
}

std::string prefix(const std::string& path) { return path.empty() ? std::string() : path + ": "; }

}  // namespace tollmark::config_detail
