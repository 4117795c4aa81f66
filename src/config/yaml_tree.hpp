// The YAML side of the configuration loader, private to the config module: the tree that the
// file's text is read into (yaml_reader.cpp), and what its nodes mean by the core schema, with
// the names its keys have in error texts (yaml_tree.cpp). Nothing here knows the Config
// records: records.cpp maps the tree onto them, and load.cpp runs the whole.
//
// The YAML text is first read into a small tree of our own (with line/column marks), built
// from yaml-cpp's parser events rather than from YAML::Load: YAML::Load keeps repeated keys
// silently and knows nothing of the core schema's scalar types, and both matter here. Merge
// keys ("<<") are then expanded in that tree, and only then is the tree mapped onto Config.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollmark::config_detail {

using Status = std::expected<void, std::string>;

struct Pos {
    int line = 0;    // 1-based
    int column = 0;  // 1-based
};

// "at line L column C", as error texts end.
std::string where(Pos p);
// Line and column (in characters) of a byte offset, for errors found before yaml-cpp runs.
Pos pos_at(std::string_view text, std::size_t offset);

struct YamlNode {
    enum class Kind : std::uint8_t { Null, Scalar, Sequence, Mapping };
    // How a scalar's type is decided: Plain and Tagged by the core schema's rules on its text,
    // Str is always a string (quoted, or tagged "!" / "!!str").
    enum class Style : std::uint8_t { Plain, Str, Tagged };

    Kind kind = Kind::Null;
    Style style = Style::Plain;
    Pos pos;
    std::string text;                                 // scalar text
    std::vector<std::unique_ptr<YamlNode>> children;  // sequence items; mapping key, value, key, …
    // Of the subtree: collection nesting levels, node count and scalar bytes (alias budgets).
    std::size_t height = 0;
    std::size_t nodes = 1;
    std::size_t bytes = 0;
};

struct Scalar {
    enum class Type : std::uint8_t { Null, Bool, Int, Float, String };
    Type type = Type::String;
    bool boolean = false;
    bool negative = false;        // Int
    bool too_big = false;         // Int whose magnitude does not fit 64 bits
    std::uint64_t magnitude = 0;  // Int
    double number = 0.0;          // Float, and the value of an Int
};

// The value of a node by the core schema: a collection, a quoted or "!!str" scalar and any
// scalar that is nothing else resolve as a string.
Scalar resolve(const YamlNode& n);

// Identity of a mapping key, for repeated keys and merges: two keys are the same when they
// resolve to the same value ("1" and 0x1 are the same integer; "1" quoted is a string).
std::string key_id(const YamlNode& n);

// "null", "a sequence", "an integer", …: what a node is, for "found …" in error texts.
std::string_view describe(const YamlNode& n);

// Appends `key` to an error's path after a dot: a plain name as it is, anything else quoted and
// cut short, "?" for a key that is not a scalar.
void append_key(std::string& path, const YamlNode* key);

// "path: ", or nothing for the top level.
std::string prefix(const std::string& path);

// The checks on the raw text, in the order they are made before read_tree.
// Offset of the first byte that does not belong to a well-formed UTF-8 sequence (no overlong
// forms, no surrogates, nothing above U+10FFFF).
std::optional<std::size_t> invalid_utf8_at(std::string_view s);
// YAML allows no control characters except tab and line breaks. Refusing them here also
// keeps NUL bytes away from yaml-cpp, which takes leading NULs for a UTF-16/32 mark.
// Expects valid UTF-8.
Status check_characters(std::string_view text);
// Refuses a run of more than the nesting limit of unclosed "[" or "{".
Status check_flow_nesting(std::string_view text);

// The tree of one YAML document (repeated keys, several documents, unknown or self-containing
// aliases and nesting beyond the limit are errors); the error is the text shown to the user.
std::expected<std::unique_ptr<YamlNode>, std::string> read_tree(std::string_view text);

// Expands every "<<" bottom-up, so that a merged mapping has had its own merges applied first.
// Iterative: the tree may be as deep as the nesting limit allows, and this must not depend on
// the caller's stack.
Status expand_merges(YamlNode& root);

}  // namespace tollmark::config_detail
