// Finding, reading, mapping and checking the configuration file.
//
// The YAML text is first read into a small tree of our own (with line/column marks), built
// from yaml-cpp's parser events rather than from YAML::Load: YAML::Load keeps repeated keys
// silently and knows nothing of the core schema's scalar types, and both matter here. Merge
// keys ("<<") are then expanded in that tree, and only then is the tree mapped onto Config.
#include "config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <istream>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <streambuf>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace tollmark {
namespace {

// A configuration is a few kilobytes. The cap keeps hostile or mistaken input cheap:
// yaml-cpp holds every token of an open flow collection in memory (a couple of hundred bytes
// per token), and a device such as /dev/zero would otherwise be read forever.
constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;
// yaml-cpp parses nested collections by recursion; refusing deep nesting before it gets far
// keeps the stack small on any thread. Real configurations nest four or five levels.
constexpr std::size_t kMaxDepth = 256;
// Aliases are copied into the tree; these caps stop "billion laughs" documents, whose aliases
// of aliases would otherwise expand exponentially.
constexpr std::size_t kMaxAliasNodes = 100'000;
constexpr std::size_t kMaxAliasBytes = std::size_t{16} << 20;

using Status = std::expected<void, std::string>;

// ---------------------------------------------------------------------------------------------
// Positions

struct Pos {
    int line = 0;    // 1-based
    int column = 0;  // 1-based
};

std::string where(Pos p) { return fmt::format("at line {} column {}", p.line, p.column); }

Pos pos_of(const YAML::Mark& m) { return {m.line + 1, m.column + 1}; }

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
// Text checks that run before the YAML reader

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence (no overlong
// forms, no surrogates, nothing above U+10FFFF).
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(i + 1)) return i;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (i + 1 >= n) return i;
            const unsigned char c1 = p[i + 1];
            const bool ok1 = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF)
                             : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)
                                         : (c1 & 0xC0) == 0x80;
            if (!ok1 || !cont(i + 2)) return i;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (i + 1 >= n) return i;
            const unsigned char c1 = p[i + 1];
            const bool ok1 = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF)
                             : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)
                                         : (c1 & 0xC0) == 0x80;
            if (!ok1 || !cont(i + 2) || !cont(i + 3)) return i;
            i += 4;
        } else {
            return i;
        }
    }
    return std::nullopt;
}

// YAML allows no control characters except tab and line breaks. Refusing them here also
// keeps NUL bytes away from yaml-cpp, which takes leading NULs for a UTF-16/32 mark.
// Expects valid UTF-8.
Status check_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned code = 0x20;
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < text.size()) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            if (c1 >= 0x80 && c1 <= 0x9F && c1 != 0x85) code = c1;  // C1 controls
        }
        if (code == '\t' || code == '\n' || code == '\r' || (code >= 0x20 && code != 0x7F && code < 0x80))
            continue;
        return std::unexpected(fmt::format("control character U+{:04X} is not allowed {}", code,
                                           where(pos_at(text, i))));
    }
    return {};
}

// yaml-cpp reads ahead through a whole flow collection before it reports its first event, so
// a run of "[" or "{" costs memory long before the event handler's depth check can stop it.
// This count ignores quoting and therefore over-estimates on odd text; that only matters
// beyond kMaxDepth unclosed brackets, which no real configuration has. The event handler
// stays the exact guard.
Status check_flow_nesting(std::string_view text) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) {
                return std::unexpected(fmt::format("collections nested deeper than {} levels {}",
                                                   kMaxDepth, where(pos_at(text, i))));
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The generic tree

struct Node {
    enum class Kind : std::uint8_t { Null, Scalar, Sequence, Mapping };
    // How a scalar's type is decided: Plain and Tagged by the core schema's rules on its text,
    // Str is always a string (quoted, or tagged "!" / "!!str").
    enum class Style : std::uint8_t { Plain, Str, Tagged };

    Kind kind = Kind::Null;
    Style style = Style::Plain;
    Pos pos;
    std::string text;                             // scalar text
    std::vector<std::unique_ptr<Node>> children;  // sequence items; mapping key, value, key, …
    // Of the subtree: collection nesting levels, node count and scalar bytes (alias budgets).
    std::size_t height = 0;
    std::size_t nodes = 1;
    std::size_t bytes = 0;
};

std::unique_ptr<Node> deep_copy(const Node& n) {
    auto out = std::make_unique<Node>();
    out->kind = n.kind;
    out->style = n.style;
    out->pos = n.pos;
    out->text = n.text;
    out->height = n.height;
    out->nodes = n.nodes;
    out->bytes = n.bytes;
    out->children.reserve(n.children.size());
    for (const auto& c : n.children) out->children.push_back(deep_copy(*c));
    return out;
}

bool is_merge_key(const Node& n) {
    return n.kind == Node::Kind::Scalar && n.style == Node::Style::Plain && n.text == "<<";
}

// ---------------------------------------------------------------------------------------------
// Scalars by the YAML 1.2 core schema

struct Scalar {
    enum class Type : std::uint8_t { Null, Bool, Int, Float, String };
    Type type = Type::String;
    bool boolean = false;
    bool negative = false;       // Int
    bool too_big = false;        // Int whose magnitude does not fit 64 bits
    std::uint64_t magnitude = 0;  // Int
    double number = 0.0;         // Float, and the value of an Int
};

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
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                           out.magnitude, base);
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

Scalar resolve(const Node& n) {
    Scalar r;
    if (n.kind == Node::Kind::Null) {
        r.type = Scalar::Type::Null;
        return r;
    }
    if (n.kind != Node::Kind::Scalar || n.style == Node::Style::Str) return r;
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
            r.number = negative ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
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

std::string scalar_id(const Node& n) {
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
void append_key_id(const Node& n, std::string& out) {
    if (n.kind == Node::Kind::Sequence || n.kind == Node::Kind::Mapping) {
        out += n.kind == Node::Kind::Sequence ? '[' : '{';
        out += std::to_string(n.children.size());
        out += ':';
        for (const auto& c : n.children) append_key_id(*c, out);
        return;
    }
    const std::string id = n.kind == Node::Kind::Null ? std::string("~") : scalar_id(n);
    out += std::to_string(id.size());
    out += ':';
    out += id;
}

// Identity of a mapping key, for repeated keys and merges: two keys are the same when they
// resolve to the same value ("1" and 0x1 are the same integer; "1" quoted is a string).
std::string key_id(const Node& n) {
    std::string out;
    append_key_id(n, out);
    return out;
}

std::string_view describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Sequence: return "a sequence";
        case Node::Kind::Mapping: return "a mapping";
        case Node::Kind::Scalar: break;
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

// A key as it appears in an error's path: plain names as they are, anything else quoted and
// cut short.
std::string key_label(const Node* key) {
    if (key == nullptr || key->kind != Node::Kind::Scalar) return "?";
    const std::string& t = key->text;
    const bool simple = !t.empty() && t.size() <= 64 && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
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

void append_key(std::string& path, const Node* key) {
    if (!path.empty()) path += '.';
    path += key_label(key);
}

std::string prefix(const std::string& path) { return path.empty() ? std::string() : path + ": "; }

// ---------------------------------------------------------------------------------------------
// Building the tree from parser events

struct BuildError {
    std::string message;
};

// yaml-cpp ends an unclosed quoted scalar at the end of the input instead of failing, which
// would silently swallow the rest of the file into one string. Given the scalar's mark (a byte
// offset past any byte-order mark, at the scalar or at its tag or anchor), this finds its
// opening quote and whether the quote is closed. Unrecognised layouts are let through.
bool unterminated_quote(std::string_view text, std::size_t at) {
    auto skip_blanks = [&] {
        while (at < text.size()) {
            const char c = text[at];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++at;
            } else if (c == '#') {
                while (at < text.size() && text[at] != '\n') ++at;
            } else {
                break;
            }
        }
    };
    for (int properties = 0; properties < 2; ++properties) {
        skip_blanks();
        if (at >= text.size() || (text[at] != '!' && text[at] != '&')) break;
        while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\r' &&
               text[at] != '\n')
            ++at;
    }
    skip_blanks();
    if (at >= text.size()) return false;
    const char quote = text[at];
    if (quote != '\'' && quote != '"') return false;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;  // '' stands for one quote
            } else {
                return false;
            }
        }
    }
    return true;
}

class TreeBuilder final : public YAML::EventHandler {
public:
    explicit TreeBuilder(std::string_view text) : text_(text) {
        // yaml-cpp's offsets do not count a leading byte-order mark.
        if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
    }

    std::unique_ptr<Node> take_root() { return std::move(root_); }

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (documents_ > 0) fail(fmt::format("more than one YAML document {}", where(pos_of(mark))));
        ++documents_;
    }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto n = std::make_unique<Node>();
        n->pos = pos_of(mark);
        finish(std::move(n), anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (open_anchors_.contains(anchor))
            fail(fmt::format("alias refers to a node that contains it {}", where(pos_of(mark))));
        const auto it = anchors_.find(anchor);
        if (it == anchors_.end())
            fail(fmt::format("alias to an unknown anchor {}", where(pos_of(mark))));
        const Node& target = *it->second;
        if (stack_.size() + target.height > kMaxDepth) {
            fail(fmt::format("alias nests collections deeper than {} levels {}", kMaxDepth,
                             where(pos_of(mark))));
        }
        alias_nodes_ += target.nodes;
        alias_bytes_ += target.bytes;
        if (alias_nodes_ > kMaxAliasNodes || alias_bytes_ > kMaxAliasBytes) {
            fail(fmt::format("aliases expand to more than {} nodes or {} bytes {}", kMaxAliasNodes,
                             kMaxAliasBytes, where(pos_of(mark))));
        }
        auto copy = deep_copy(target);
        copy->pos = pos_of(mark);
        attach(std::move(copy));
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Scalar;
        n->pos = pos_of(mark);
        if (tag == "?") {
            n->style = Node::Style::Plain;
        } else if (tag == "!" || tag == "tag:yaml.org,2002:str") {
            n->style = Node::Style::Str;
            if (mark.pos >= 0 && unterminated_quote(text_, static_cast<std::size_t>(mark.pos)))
                fail(fmt::format("unterminated quoted scalar {}", where(pos_of(mark))));
        } else {
            n->style = Node::Style::Tagged;
        }
        n->text = value;
        n->bytes = value.size();
        finish(std::move(n), anchor);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(Node::Kind::Sequence, mark, anchor);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(Node::Kind::Mapping, mark, anchor);
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        std::unique_ptr<Node> node;
        YAML::anchor_t anchor = 0;
        std::unordered_set<std::string> keys;  // identities of the keys seen so far
    };

    [[noreturn]] static void fail(std::string message) { throw BuildError{std::move(message)}; }

    void open(Node::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
        if (stack_.size() >= kMaxDepth) {
            fail(fmt::format("collections nested deeper than {} levels {}", kMaxDepth,
                             where(pos_of(mark))));
        }
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->pos = pos_of(mark);
        n->height = 1;
        if (anchor != 0) open_anchors_.insert(anchor);
        stack_.push_back(Frame{std::move(n), anchor, {}});
    }

    void close() {
        if (stack_.empty()) fail("unbalanced collection end");
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.node->kind == Node::Kind::Mapping && f.node->children.size() % 2 != 0) {
            auto null_value = std::make_unique<Node>();
            null_value->pos = f.node->children.back()->pos;
            f.node->children.push_back(std::move(null_value));
            f.node->nodes += 1;
        }
        if (f.anchor != 0) open_anchors_.erase(f.anchor);
        finish(std::move(f.node), f.anchor);
    }

    void finish(std::unique_ptr<Node> n, YAML::anchor_t anchor) {
        // The node is owned through a unique_ptr from here on, so its address stays valid
        // while the tree grows.
        if (anchor != 0) anchors_[anchor] = n.get();
        attach(std::move(n));
    }

    void attach(std::unique_ptr<Node> n) {
        if (stack_.empty()) {
            if (root_) fail(fmt::format("unexpected second root node {}", where(n->pos)));
            root_ = std::move(n);
            return;
        }
        Frame& f = stack_.back();
        Node& parent = *f.node;
        if (parent.kind == Node::Kind::Mapping && parent.children.size() % 2 == 0) {
            if (!f.keys.insert(key_id(*n)).second) {
                fail(fmt::format("{}repeated key {}", prefix(path_to(n.get())), where(n->pos)));
            }
        }
        parent.height = std::max(parent.height, n->height + 1);
        parent.nodes += n->nodes;
        parent.bytes += n->bytes;
        parent.children.push_back(std::move(n));
    }

    // The path of `key` inside the collections that are still open.
    std::string path_to(const Node* key) const {
        std::string out;
        for (std::size_t i = 1; i < stack_.size(); ++i) {
            const Node& parent = *stack_[i - 1].node;
            if (parent.kind == Node::Kind::Mapping) {
                append_key(out, parent.children.size() % 2 ? parent.children.back().get() : nullptr);
            } else {
                out += fmt::format("[{}]", parent.children.size());
            }
        }
        append_key(out, key);
        return out;
    }

    std::string_view text_;
    std::vector<Frame> stack_;
    std::unique_ptr<Node> root_;
    std::unordered_map<YAML::anchor_t, const Node*> anchors_;
    std::unordered_set<YAML::anchor_t> open_anchors_;
    std::size_t alias_nodes_ = 0;
    std::size_t alias_bytes_ = 0;
    int documents_ = 0;
};

// Lets yaml-cpp read the caller's text without a copy.
class ViewBuf final : public std::streambuf {
public:
    explicit ViewBuf(std::string_view s) {
        char* p = const_cast<char*>(s.data());
        setg(p, p, p + s.size());
    }
};

std::expected<std::unique_ptr<Node>, std::string> read_tree(std::string_view text) {
    ViewBuf buf(text);
    std::istream in(&buf);
    TreeBuilder builder(text);
    try {
        YAML::Parser parser(in);
        if (!parser.HandleNextDocument(builder))
            return std::unexpected("empty document: expected a mapping of configuration sections");
        // A second document makes the builder fail; this call also reports trailing garbage.
        parser.HandleNextDocument(builder);
    } catch (const BuildError& e) {
        return std::unexpected(e.message);
    } catch (const YAML::Exception& e) {
        if (e.mark.is_null()) return std::unexpected(e.msg);
        return std::unexpected(fmt::format("{} {}", e.msg, where(pos_of(e.mark))));
    }
    auto root = builder.take_root();
    if (!root) return std::unexpected("empty document: expected a mapping of configuration sections");
    return root;
}

// ---------------------------------------------------------------------------------------------
// Merge keys

// Path of a node during the merge walk, rendered only when an error needs it.
struct PathLink {
    const PathLink* parent = nullptr;
    const Node* key = nullptr;  // inside a mapping
    std::size_t index = 0;      // inside a sequence, when key is null
    bool in_sequence = false;
};

std::string render(const PathLink* link) {
    std::vector<const PathLink*> chain;
    for (; link != nullptr; link = link->parent) chain.push_back(link);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const PathLink& l = **it;
        if (l.in_sequence) {
            out += fmt::format("[{}]", l.index);
        } else if (l.parent != nullptr || l.key != nullptr) {
            append_key(out, l.key);
        }
    }
    return out;
}

// Replaces the "<<" entry of one mapping (whose children are already expanded) by the keys
// it brings in. The mapping's own keys win over merged ones; of several merged mappings the
// earlier wins.
Status merge_mapping(Node& n, const PathLink* here) {
    auto& ch = n.children;
    std::size_t at = ch.size();
    for (std::size_t i = 0; i + 1 < ch.size(); i += 2) {
        if (is_merge_key(*ch[i])) {
            at = i;
            break;
        }
    }
    if (at == ch.size()) return {};

    std::unique_ptr<Node> merge_key = std::move(ch[at]);
    std::unique_ptr<Node> value = std::move(ch[at + 1]);
    ch.erase(ch.begin() + static_cast<std::ptrdiff_t>(at), ch.begin() + static_cast<std::ptrdiff_t>(at + 2));

    const PathLink merge_link{here, merge_key.get()};
    std::vector<Node*> sources;
    if (value->kind == Node::Kind::Mapping) {
        sources.push_back(value.get());
    } else if (value->kind == Node::Kind::Sequence) {
        for (std::size_t i = 0; i < value->children.size(); ++i) {
            Node& item = *value->children[i];
            if (item.kind != Node::Kind::Mapping) {
                return std::unexpected(fmt::format(
                    "{}[{}]: invalid merge: expected a mapping, found {} {}",
                    render(&merge_link), i, describe(item), where(item.pos)));
            }
            sources.push_back(&item);
        }
    } else {
        return std::unexpected(fmt::format(
            "{}invalid merge: expected a mapping or a list of mappings, found {} {}",
            prefix(render(&merge_link)), describe(*value), where(value->pos)));
    }

    std::unordered_set<std::string> ids;
    for (std::size_t i = 0; i < ch.size(); i += 2) ids.insert(key_id(*ch[i]));
    for (Node* src : sources) {
        for (std::size_t i = 0; i + 1 < src->children.size(); i += 2) {
            if (ids.insert(key_id(*src->children[i])).second) {
                ch.push_back(std::move(src->children[i]));
                ch.push_back(std::move(src->children[i + 1]));
            }
        }
    }
    return {};
}

// Expands every "<<" bottom-up, so that a merged mapping has had its own merges applied first.
// Iterative: the tree may be kMaxDepth deep, and this must not depend on the caller's stack.
Status expand_merges(Node& root) {
    struct Frame {
        Node* node;
        std::size_t next;
        PathLink link;
    };
    std::vector<Frame> stack;
    // Frames point at their parent's link, so the vector must never reallocate; the builder
    // keeps every tree within kMaxDepth collection levels.
    stack.reserve(kMaxDepth + 2);
    stack.push_back(Frame{&root, 0, PathLink{}});
    while (!stack.empty()) {
        Frame& f = stack.back();
        Node& n = *f.node;
        const bool collection = n.kind == Node::Kind::Sequence || n.kind == Node::Kind::Mapping;
        if (collection && f.next < n.children.size()) {
            const std::size_t i = f.next++;
            Node& child = *n.children[i];
            if (child.kind != Node::Kind::Sequence && child.kind != Node::Kind::Mapping) continue;
            if (stack.size() == stack.capacity())
                return std::unexpected(fmt::format("collections nested deeper than {} levels", kMaxDepth));
            PathLink link{&f.link};
            if (n.kind == Node::Kind::Sequence) {
                link.in_sequence = true;
                link.index = i;
            } else {
                link.key = i % 2 ? n.children[i - 1].get() : nullptr;
            }
            stack.push_back(Frame{&child, 0, link});
            continue;
        }
        if (n.kind == Node::Kind::Mapping) {
            if (auto st = merge_mapping(n, &f.link); !st) return st;
        }
        stack.pop_back();
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Mapping the tree onto the records

using Reader = std::function<Status(const Node&, const std::string&)>;

struct Field {
    std::string_view name;
    Reader read;
    bool required = false;
};

std::string join(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

std::unexpected<std::string> type_error(const Node& n, const std::string& path,
                                        std::string_view expected) {
    return std::unexpected(fmt::format("{}invalid type: {}, expected {} {}", prefix(path),
                                       describe(n), expected, where(n.pos)));
}

// Reads the known keys of a mapping in document order (so the first bad value in the file is
// the one reported), skips the others, then checks the required keys in the given order.
Status read_fields(const Node& map, const std::string& path, std::span<const Field> fields) {
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
        const Node& key = *map.children[i];
        if (key.kind != Node::Kind::Scalar) continue;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (key.text != fields[f].name) continue;
            seen[f] = true;
            if (auto st = fields[f].read(*map.children[i + 1], join(path, fields[f].name)); !st)
                return st;
            break;
        }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].required && !seen[f]) {
            return std::unexpected(fmt::format("{}missing field `{}` {}", prefix(path),
                                               fields[f].name, where(map.pos)));
        }
    }
    return {};
}

Status read_string(const Node& n, const std::string& path, std::string& out) {
    if (n.kind != Node::Kind::Scalar || resolve(n).type != Scalar::Type::String)
        return type_error(n, path, "text");
    out = n.text;
    return {};
}

Reader text(std::string& out) {
    return [&out](const Node& n, const std::string& path) { return read_string(n, path, out); };
}

Reader optional_text(std::optional<std::string>& out) {
    return [&out](const Node& n, const std::string& path) -> Status {
        if (resolve(n).type == Scalar::Type::Null) {
            out.reset();
            return {};
        }
        std::string v;
        if (auto st = read_string(n, path, v); !st) return st;
        out = std::move(v);
        return {};
    };
}

Status read_string_list(const Node& n, const std::string& path, std::vector<std::string>& out) {
    if (n.kind == Node::Kind::Null) {
        out.clear();
        return {};
    }
    if (n.kind != Node::Kind::Sequence) return type_error(n, path, "a list of text");
    std::vector<std::string> items(n.children.size());
    for (std::size_t i = 0; i < n.children.size(); ++i) {
        if (auto st = read_string(*n.children[i], fmt::format("{}[{}]", path, i), items[i]); !st)
            return st;
    }
    out = std::move(items);
    return {};
}

Reader text_list(std::vector<std::string>& out) {
    return [&out](const Node& n, const std::string& path) { return read_string_list(n, path, out); };
}

Reader optional_text_list(std::optional<std::vector<std::string>>& out) {
    return [&out](const Node& n, const std::string& path) -> Status {
        if (n.kind == Node::Kind::Null) {
            out.reset();
            return {};
        }
        std::vector<std::string> v;
        if (auto st = read_string_list(n, path, v); !st) return st;
        out = std::move(v);
        return {};
    };
}

Reader boolean(bool& out) {
    return [&out](const Node& n, const std::string& path) -> Status {
        const Scalar s = resolve(n);
        if (n.kind != Node::Kind::Scalar || s.type != Scalar::Type::Bool)
            return type_error(n, path, "bool");
        out = s.boolean;
        return {};
    };
}

template <typename T>
Reader unsigned_int(T& out, std::string_view type_name) {
    return [&out, type_name](const Node& n, const std::string& path) -> Status {
        const Scalar s = resolve(n);
        if (n.kind != Node::Kind::Scalar || s.type != Scalar::Type::Int)
            return type_error(n, path, type_name);
        if ((s.negative && s.magnitude != 0) || s.too_big || s.magnitude > std::numeric_limits<T>::max()) {
            std::string_view shown = n.text;
            const bool cut = shown.size() > 40;
            return std::unexpected(fmt::format("{}invalid value: integer `{}{}`, expected {} {}",
                                               prefix(path), shown.substr(0, 40), cut ? "..." : "",
                                               type_name, where(n.pos)));
        }
        out = static_cast<T>(s.magnitude);
        return {};
    };
}

// An unsigned integer, or null for "not set".
template <typename T>
Reader optional_unsigned_int(std::optional<T>& out, std::string_view type_name) {
    return [&out, type_name](const Node& n, const std::string& path) -> Status {
        if (n.kind == Node::Kind::Null || (n.kind == Node::Kind::Scalar && resolve(n).type == Scalar::Type::Null)) {
            out.reset();
            return {};
        }
        T value{};
        if (auto st = unsigned_int(value, type_name)(n, path); !st) return st;
        out = value;
        return {};
    };
}

float to_f32(double d) {
    // Beyond the largest float (plus half an ulp, which still rounds down) is infinity.
    constexpr double kLimit = 0x1.ffffffp127;
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (d >= kLimit) return std::numeric_limits<float>::infinity();
    if (d <= -kLimit) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

Reader f32(float& out) {
    return [&out](const Node& n, const std::string& path) -> Status {
        const Scalar s = resolve(n);
        if (n.kind != Node::Kind::Scalar ||
            (s.type != Scalar::Type::Int && s.type != Scalar::Type::Float))
            return type_error(n, path, "f32");
        out = to_f32(s.number);
        return {};
    };
}

// A present section starts from its record's defaults, whatever Config's own default for the
// section is; a null value (the key with nothing after it) counts as an empty mapping.
template <typename T, typename FieldsOf>
Reader section(T& out, FieldsOf fields_of) {
    return [&out, fields_of](const Node& n, const std::string& path) -> Status {
        T value{};
        if (n.kind == Node::Kind::Mapping) {
            const std::vector<Field> fields = fields_of(value);
            if (auto st = read_fields(n, path, fields); !st) return st;
        } else if (n.kind != Node::Kind::Null) {
            return type_error(n, path, "a mapping");
        }
        out = std::move(value);
        return {};
    };
}

template <typename T, typename FieldsOf>
Reader table(std::vector<T>& out, FieldsOf fields_of) {
    return [&out, fields_of](const Node& n, const std::string& path) -> Status {
        if (n.kind == Node::Kind::Null) {
            out.clear();
            return {};
        }
        if (n.kind != Node::Kind::Sequence) return type_error(n, path, "a list of mappings");
        std::vector<T> items(n.children.size());
        for (std::size_t i = 0; i < n.children.size(); ++i) {
            const Node& item = *n.children[i];
            const std::string item_path = fmt::format("{}[{}]", path, i);
            if (item.kind != Node::Kind::Mapping) return type_error(item, item_path, "a mapping");
            const std::vector<Field> fields = fields_of(items[i]);
            if (auto st = read_fields(item, item_path, fields); !st) return st;
        }
        out = std::move(items);
        return {};
    };
}

std::vector<Field> server_fields(ServerConfig& s) {
    return {
        {"bind", text(s.bind)},
        {"upstream_url", text(s.upstream_url)},
        {"upstream_timeout_secs", unsigned_int(s.upstream_timeout_secs, "u64")},
        {"shutdown_grace_secs", unsigned_int(s.shutdown_grace_secs, "u64")},
        {"sanitize_tools", boolean(s.sanitize_tools)},
        {"cors_allowed_origins", optional_text_list(s.cors_allowed_origins)},
        {"allowed_hosts", optional_text_list(s.allowed_hosts)},
        {"max_answer_bytes", unsigned_int(s.max_answer_bytes, "u64")},
        {"max_connections", optional_unsigned_int(s.max_connections, "u64")},
    };
}

std::vector<Field> llm_fields(LlmConfig& l) {
    return {
        {"endpoint", text(l.endpoint)},
        {"model", text(l.model)},
        {"max_context", unsigned_int(l.max_context, "u64")},
        {"temperature", f32(l.temperature)},
        {"top_p", f32(l.top_p)},
        {"top_k", unsigned_int(l.top_k, "u32")},
        {"repeat_penalty", f32(l.repeat_penalty)},
        {"timeout_secs", unsigned_int(l.timeout_secs, "u64")},
    };
}

std::vector<Field> routing_fields(RoutingConfig& r) {
    return {
        {"local_only_intents", text_list(r.local_only_intents)},
        {"remote_only_intents", text_list(r.remote_only_intents)},
        {"fast_local_intents", text_list(r.fast_local_intents)},
        {"confidence_threshold", f32(r.confidence_threshold)},
        {"uncertain_fallback_to_remote", boolean(r.uncertain_fallback_to_remote)},
    };
}

std::vector<Field> text_compression_fields(TextCompressionConfig& t) {
    return {
        {"max_files_in_listing", unsigned_int(t.max_files_in_listing, "u64")},
        {"max_lines_per_file", unsigned_int(t.max_lines_per_file, "u64")},
        {"max_diff_hunks", unsigned_int(t.max_diff_hunks, "u64")},
        {"include_file_sizes", boolean(t.include_file_sizes)},
        {"include_timestamps", boolean(t.include_timestamps)},
    };
}

std::vector<Field> image_pipeline_fields(ImagePipelineConfig& i) {
    return {
        {"enabled", boolean(i.enabled)},
        {"max_dimension", unsigned_int(i.max_dimension, "u32")},
        {"jpeg_quality", unsigned_int(i.jpeg_quality, "u8")},
        {"strip_metadata", boolean(i.strip_metadata)},
        {"ocr_engine", text(i.ocr_engine)},
        {"ocr_fallback_threshold", f32(i.ocr_fallback_threshold)},
        {"vision_caption_max_tokens", unsigned_int(i.vision_caption_max_tokens, "u32")},
        {"drop_decorative", boolean(i.drop_decorative)},
        {"allowed_extensions", text_list(i.allowed_extensions)},
        {"ignored_directories", text_list(i.ignored_directories)},
    };
}

std::vector<Field> tool_execution_fields(ToolExecutionConfig& t) {
    return {
        {"enabled", boolean(t.enabled)},
        {"allowed_commands", text_list(t.allowed_commands)},
        {"command_timeout_sec", unsigned_int(t.command_timeout_sec, "u64")},
        {"max_output_bytes", unsigned_int(t.max_output_bytes, "u64")},
        {"require_confirmation_for", text_list(t.require_confirmation_for)},
    };
}

std::vector<Field> cache_fields(CacheConfig& c) {
    return {
        {"enabled", boolean(c.enabled)},
        {"ttl_minutes", unsigned_int(c.ttl_minutes, "u64")},
        {"similarity_threshold", f32(c.similarity_threshold)},
        {"image_hash_cache", boolean(c.image_hash_cache)},
        {"cache_dir", text(c.cache_dir)},
    };
}

std::vector<Field> logging_fields(LoggingConfig& l) {
    return {
        {"level", text(l.level)},
        {"format", text(l.format)},
        {"file", optional_text(l.file)},
        {"include_request_id", boolean(l.include_request_id)},
    };
}

// `usage.ledger`: a path, or a boolean (false turns the ledger off; true keeps the default
// place).
Reader ledger_setting(UsageConfig& u) {
    return [&u](const Node& n, const std::string& path) -> Status {
        const Scalar s = resolve(n);
        if (n.kind == Node::Kind::Scalar && s.type == Scalar::Type::Bool) {
            u.ledger_enabled = s.boolean;
            u.ledger.reset();
            return {};
        }
        if (n.kind == Node::Kind::Null || (n.kind == Node::Kind::Scalar && s.type == Scalar::Type::Null)) {
            u.ledger_enabled = true;
            u.ledger.reset();
            return {};
        }
        if (n.kind != Node::Kind::Scalar || s.type != Scalar::Type::String)
            return type_error(n, path, "a file path or false");
        std::string v;
        if (auto st = read_string(n, path, v); !st) return st;
        u.ledger_enabled = true;
        u.ledger = std::move(v);
        return {};
    };
}

std::vector<Field> usage_fields(UsageConfig& u) {
    return {
        {"ledger", ledger_setting(u)},
        {"retention_days", unsigned_int(u.retention_days, "u64")},
    };
}

// Required keys are listed first, in the order in which a missing one is reported.
std::vector<Field> upstream_fields(UpstreamConfig& u) {
    return {
        {"name", text(u.name), true},
        {"url", text(u.url), true},
        {"api_key", optional_text(u.api_key)},
        {"user_agent", optional_text(u.user_agent)},
        {"models", text_list(u.models)},
    };
}

std::vector<Field> profile_fields(ApiKeyProfile& p) {
    return {
        {"name", text(p.name), true},
        {"key", text(p.key), true},
        {"chain", text_list(p.chain), true},
    };
}

Status map_config(const Node& root, Config& c) {
    if (root.kind != Node::Kind::Mapping)
        return type_error(root, "", "a mapping of configuration sections");
    const std::array<Field, 11> fields{{
        {"server", section(c.server, server_fields)},
        {"llm", section(c.llm, llm_fields)},
        {"routing", section(c.routing, routing_fields)},
        {"text_compression", section(c.text_compression, text_compression_fields)},
        {"image_pipeline", section(c.image_pipeline, image_pipeline_fields)},
        {"tool_execution", section(c.tool_execution, tool_execution_fields)},
        {"cache", section(c.cache, cache_fields)},
        {"logging", section(c.logging, logging_fields)},
        {"usage", section(c.usage, usage_fields)},
        {"upstreams", table(c.upstreams, upstream_fields)},
        {"api_key_profiles", table(c.api_key_profiles, profile_fields)},
    }};
    return read_fields(root, "", fields);
}

// ---------------------------------------------------------------------------------------------
// Validation

// Whether the user information of a URL ("user:password@") holds a character that ends it
// early for a URL parser: an unencoded '@', or a '/', '?' or '#' that cuts the authority short
// so that a later '@' no longer belongs to it. Such a URL reaches no server, and whatever shows
// it cannot tell its password from its host. Other URLs, however odd, are left to the client.
bool userinfo_breaks_url(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    const std::string_view rest = url.substr(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const auto at = authority.find('@');
    if (at != std::string_view::npos) return authority.find('@', at + 1) != std::string_view::npos;
    if (rest.find('@', authority.size()) == std::string_view::npos) return false;
    // "user:pa/ss@host": the cut authority reads as a host with a port that is not a number.
    if (authority.starts_with('[')) return false;
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view port = authority.substr(colon + 1);
    return port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos;
}

std::optional<ConfigError> validate(const Config& c) {
    if (c.server.bind.empty()) return ConfigError::validation("server.bind must not be empty");
    if (c.llm.endpoint.empty()) return ConfigError::validation("llm.endpoint must not be empty");
    for (auto [name, url] : {std::pair{"server.upstream_url", &c.server.upstream_url}, std::pair{"llm.endpoint", &c.llm.endpoint}}) {
        if (userinfo_breaks_url(*url)) {
            return ConfigError::validation(fmt::format(
                "{}: the user:password part holds an unencoded '/', '?', '#' or '@'; percent-encode it "
                "(%2F, %3F, %23, %40)",
                name));
        }
    }
    if (c.server.max_answer_bytes == 0)
        return ConfigError::validation("server.max_answer_bytes must be greater than 0");
    if (c.server.max_connections && *c.server.max_connections == 0)
        return ConfigError::validation("server.max_connections must be greater than 0");
    if (c.usage.ledger && c.usage.ledger->empty())
        return ConfigError::validation("usage.ledger must be a file path or false");
    // Written as two comparisons so that NaN, which is neither, passes.
    const float threshold = c.routing.confidence_threshold;
    if (threshold < 0.0f || threshold > 1.0f)
        return ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0");
    if (c.image_pipeline.max_dimension == 0)
        return ConfigError::validation("image_pipeline.max_dimension must be greater than 0");
    if (c.image_pipeline.jpeg_quality < 1 || c.image_pipeline.jpeg_quality > 100)
        return ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100");
    std::unordered_set<std::string_view> models;
    for (const UpstreamConfig& u : c.upstreams) {
        if (u.url.empty())
            return ConfigError::validation(fmt::format("upstreams[{}] url must not be empty", u.name));
        if (userinfo_breaks_url(u.url)) {
            return ConfigError::validation(fmt::format(
                "upstreams[{}] url: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                "percent-encode it (%2F, %3F, %23, %40)",
                u.name));
        }
        for (const std::string& m : u.models) {
            if (!models.insert(m).second) {
                return ConfigError::validation(
                    fmt::format("upstreams: model '{}' is mapped to multiple upstreams", m));
            }
        }
    }
    return std::nullopt;
}

std::expected<Config, ConfigError> parse_and_validate(std::string_view text) {
    auto fail = [](std::string message) {
        return std::unexpected(ConfigError::parse(std::move(message)));
    };
    if (text.size() > kMaxTextBytes)
        return fail(fmt::format("configuration is larger than {} bytes", kMaxTextBytes));
    if (const auto bad = invalid_utf8_at(text))
        return fail(fmt::format("invalid UTF-8 {}", where(pos_at(text, *bad))));
    if (auto st = check_characters(text); !st) return fail(std::move(st.error()));
    if (auto st = check_flow_nesting(text); !st) return fail(std::move(st.error()));

    auto tree = read_tree(text);
    if (!tree) return fail(std::move(tree.error()));
    if (auto st = expand_merges(**tree); !st) return fail(std::move(st.error()));

    Config config;
    if (auto st = map_config(**tree, config); !st) return fail(std::move(st.error()));
    if (auto err = validate(config)) return std::unexpected(std::move(*err));
    return config;
}

// ---------------------------------------------------------------------------------------------
// Files

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::expected<std::string, IoError> read_text_file(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return std::unexpected(IoError::custom("InvalidInput", "file name contained an unexpected NUL byte"));
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(IoError::from_errno(errno));
    const Fd fd(raw);

    std::string data;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::size_t>(n) > kMaxTextBytes) {
            return std::unexpected(IoError::custom(
                "FileTooLarge", fmt::format("file is larger than {} bytes", kMaxTextBytes)));
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (invalid_utf8_at(data))
        return std::unexpected(IoError::custom("InvalidData", "stream did not contain valid UTF-8"));
    return data;
}

// An entry counts when its metadata can be read: a directory does, a dangling link does not.
bool entry_exists(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

std::string join_path(std::string dir, std::string_view name) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += name;
    return dir;
}

// The per-user configuration directory: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config; then the application's own folder.
std::optional<std::string> user_config_file() {
    std::optional<std::string> base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = std::string(xdg);
    } else if (auto home = home_dir()) {
        base = join_path(std::move(*home), ".config");
    }
    if (!base) return std::nullopt;
    return join_path(join_path(std::move(*base), "tollmark"), "config.yaml");
}

template <typename F>
std::expected<Config, ConfigError> guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return std::unexpected(ConfigError::parse("out of memory while reading the configuration"));
    } catch (const std::exception& e) {
        return std::unexpected(ConfigError::parse(fmt::format("failed to read the configuration: {}", e.what())));
    } catch (...) {
        return std::unexpected(ConfigError::parse("failed to read the configuration"));
    }
}

}  // namespace

std::expected<Config, ConfigError> Config::from_yaml(std::string_view text) {
    return guarded([&] { return parse_and_validate(text); });
}

std::expected<Config, ConfigError> Config::load_from_file(const std::string& path) {
    return guarded([&]() -> std::expected<Config, ConfigError> {
        auto text = read_text_file(path);
        if (!text) return std::unexpected(ConfigError::file_read(std::move(text.error())));
        return parse_and_validate(*text);
    });
}

std::expected<Config, ConfigError> Config::load(const std::string& path,
                                                std::vector<std::string>* notes,
                                                std::string* source) {
    return guarded([&]() -> std::expected<Config, ConfigError> {
        auto use = [&](const std::string& file) {
            if (source) *source = file;
            return load_from_file(file);
        };
        // A file that exists is final even when it fails: falling back would hide the user's
        // mistake behind some other configuration.
        if (entry_exists(path)) return use(path);

        const std::string fallback = "config/default.yaml";
        if (entry_exists(fallback)) {
            if (notes) notes->push_back(fmt::format("Using default configuration from: {}", debug_quote(fallback)));
            return use(fallback);
        }
        if (auto user = user_config_file(); user && entry_exists(*user)) {
            if (notes) notes->push_back(fmt::format("Using user configuration from: {}", debug_quote(*user)));
            return use(*user);
        }
        return std::unexpected(ConfigError::not_found(
            fmt::format("Configuration file not found: {}. Create one from config/default.yaml",
                        debug_quote(path))));
    });
}

}  // namespace tollmark
