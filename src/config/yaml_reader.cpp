// Reading the configuration's text into the YAML tree: the checks made on the raw text before
// yaml-cpp sees it, the tree built from yaml-cpp's parser events (with the bounds on nesting
// and aliases), and the expansion of merge keys.
#include "config/yaml_tree.hpp"

#include <algorithm>
#include <istream>
#include <memory>
#include <streambuf>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace tollmark::config_detail {
namespace {

// yaml-cpp parses nested collections by recursion; refusing deep nesting before it gets far
// keeps the stack small on any thread. Real configurations nest four or five levels.
constexpr std::size_t kMaxDepth = 256;
// Aliases are copied into the tree; these caps stop "billion laughs" documents, whose aliases
// of aliases would otherwise expand exponentially.
constexpr std::size_t kMaxAliasNodes = 100'000;
constexpr std::size_t kMaxAliasBytes = std::size_t{16} << 20;

Pos pos_of(const YAML::Mark& m) { return {m.line + 1, m.column + 1}; }

}  // namespace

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
            const bool ok1 = c == 0xE0   ? (c1 >= 0xA0 && c1 <= 0xBF)
                             : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)
                                         : (c1 & 0xC0) == 0x80;
            if (!ok1 || !cont(i + 2)) return i;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (i + 1 >= n) return i;
            const unsigned char c1 = p[i + 1];
            const bool ok1 = c == 0xF0   ? (c1 >= 0x90 && c1 <= 0xBF)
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
        return std::unexpected(
            fmt::format("control character U+{:04X} is not allowed {}", code, where(pos_at(text, i))));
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
                return std::unexpected(fmt::format("collections nested deeper than {} levels {}", kMaxDepth,
                                                   where(pos_at(text, i))));
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Building the tree from parser events

namespace {

std::unique_ptr<YamlNode> deep_copy(const YamlNode& n) {
    auto out = std::make_unique<YamlNode>();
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

    std::unique_ptr<YamlNode> take_root() { return std::move(root_); }

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (documents_ > 0) fail(fmt::format("more than one YAML document {}", where(pos_of(mark))));
        ++documents_;
    }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto n = std::make_unique<YamlNode>();
        n->pos = pos_of(mark);
        finish(std::move(n), anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (open_anchors_.contains(anchor))
            fail(fmt::format("alias refers to a node that contains it {}", where(pos_of(mark))));
        const auto it = anchors_.find(anchor);
        if (it == anchors_.end()) fail(fmt::format("alias to an unknown anchor {}", where(pos_of(mark))));
        const YamlNode& target = *it->second;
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
        auto n = std::make_unique<YamlNode>();
        n->kind = YamlNode::Kind::Scalar;
        n->pos = pos_of(mark);
        if (tag == "?") {
            n->style = YamlNode::Style::Plain;
        } else if (tag == "!" || tag == "tag:yaml.org,2002:str") {
            n->style = YamlNode::Style::Str;
            if (mark.pos >= 0 && unterminated_quote(text_, static_cast<std::size_t>(mark.pos)))
                fail(fmt::format("unterminated quoted scalar {}", where(pos_of(mark))));
        } else {
            n->style = YamlNode::Style::Tagged;
        }
        n->text = value;
        n->bytes = value.size();
        finish(std::move(n), anchor);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(YamlNode::Kind::Sequence, mark, anchor);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(YamlNode::Kind::Mapping, mark, anchor);
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        std::unique_ptr<YamlNode> node;
        YAML::anchor_t anchor = 0;
        std::unordered_set<std::string> keys;  // identities of the keys seen so far
    };

    [[noreturn]] static void fail(std::string message) { throw BuildError{std::move(message)}; }

    void open(YamlNode::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
        if (stack_.size() >= kMaxDepth) {
            fail(fmt::format("collections nested deeper than {} levels {}", kMaxDepth, where(pos_of(mark))));
        }
        auto n = std::make_unique<YamlNode>();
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
        if (f.node->kind == YamlNode::Kind::Mapping && f.node->children.size() % 2 != 0) {
            auto null_value = std::make_unique<YamlNode>();
            null_value->pos = f.node->children.back()->pos;
            f.node->children.push_back(std::move(null_value));
            f.node->nodes += 1;
        }
        if (f.anchor != 0) open_anchors_.erase(f.anchor);
        finish(std::move(f.node), f.anchor);
    }

    void finish(std::unique_ptr<YamlNode> n, YAML::anchor_t anchor) {
        // The node is owned through a unique_ptr from here on, so its address stays valid
        // while the tree grows.
        if (anchor != 0) anchors_[anchor] = n.get();
        attach(std::move(n));
    }

    void attach(std::unique_ptr<YamlNode> n) {
        if (stack_.empty()) {
            if (root_) fail(fmt::format("unexpected second root node {}", where(n->pos)));
            root_ = std::move(n);
            return;
        }
        Frame& f = stack_.back();
        YamlNode& parent = *f.node;
        if (parent.kind == YamlNode::Kind::Mapping && parent.children.size() % 2 == 0) {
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
    std::string path_to(const YamlNode* key) const {
        std::string out;
        for (std::size_t i = 1; i < stack_.size(); ++i) {
            const YamlNode& parent = *stack_[i - 1].node;
            if (parent.kind == YamlNode::Kind::Mapping) {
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
    std::unique_ptr<YamlNode> root_;
    std::unordered_map<YAML::anchor_t, const YamlNode*> anchors_;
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

}  // namespace

std::expected<std::unique_ptr<YamlNode>, std::string> read_tree(std::string_view text) {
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

namespace {

bool is_merge_key(const YamlNode& n) {
    return n.kind == YamlNode::Kind::Scalar && n.style == YamlNode::Style::Plain && n.text == "<<";
}

// Path of a node during the merge walk, rendered only when an error needs it.
struct PathLink {
    const PathLink* parent = nullptr;
    const YamlNode* key = nullptr;  // inside a mapping
    std::size_t index = 0;          // inside a sequence, when key is null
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
Status merge_mapping(YamlNode& n, const PathLink* here) {
    auto& ch = n.children;
    std::size_t at = ch.size();
    for (std::size_t i = 0; i + 1 < ch.size(); i += 2) {
        if (is_merge_key(*ch[i])) {
            at = i;
            break;
        }
    }
    if (at == ch.size()) return {};

    std::unique_ptr<YamlNode> merge_key = std::move(ch[at]);
    std::unique_ptr<YamlNode> value = std::move(ch[at + 1]);
    ch.erase(ch.begin() + static_cast<std::ptrdiff_t>(at), ch.begin() + static_cast<std::ptrdiff_t>(at + 2));

    const PathLink merge_link{here, merge_key.get()};
    std::vector<YamlNode*> sources;
    if (value->kind == YamlNode::Kind::Mapping) {
        sources.push_back(value.get());
    } else if (value->kind == YamlNode::Kind::Sequence) {
        for (std::size_t i = 0; i < value->children.size(); ++i) {
            YamlNode& item = *value->children[i];
            if (item.kind != YamlNode::Kind::Mapping) {
                return std::unexpected(fmt::format("{}[{}]: invalid merge: expected a mapping, found {} {}",
                                                   render(&merge_link), i, describe(item), where(item.pos)));
            }
            sources.push_back(&item);
        }
    } else {
        return std::unexpected(
            fmt::format("{}invalid merge: expected a mapping or a list of mappings, found {} {}",
                        prefix(render(&merge_link)), describe(*value), where(value->pos)));
    }

    std::unordered_set<std::string> ids;
    for (std::size_t i = 0; i < ch.size(); i += 2) ids.insert(key_id(*ch[i]));
    for (YamlNode* src : sources) {
        for (std::size_t i = 0; i + 1 < src->children.size(); i += 2) {
            if (ids.insert(key_id(*src->children[i])).second) {
                ch.push_back(std::move(src->children[i]));
                ch.push_back(std::move(src->children[i + 1]));
            }
        }
    }
    return {};
}

}  // namespace

// Expands every "<<" bottom-up, so that a merged mapping has had its own merges applied first.
// Iterative: the tree may be kMaxDepth deep, and this must not depend on the caller's stack.
Status expand_merges(YamlNode& root) {
    struct Frame {
        YamlNode* node;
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
        YamlNode& n = *f.node;
        const bool collection = n.kind == YamlNode::Kind::Sequence || n.kind == YamlNode::Kind::Mapping;
        if (collection && f.next < n.children.size()) {
            const std::size_t i = f.next++;
            YamlNode& child = *n.children[i];
            if (child.kind != YamlNode::Kind::Sequence && child.kind != YamlNode::Kind::Mapping) continue;
            if (stack.size() == stack.capacity())
                return std::unexpected(fmt::format("collections nested deeper than {} levels", kMaxDepth));
            PathLink link{&f.link};
            if (n.kind == YamlNode::Kind::Sequence) {
                link.in_sequence = true;
                link.index = i;
            } else {
                link.key = i % 2 ? n.children[i - 1].get() : nullptr;
            }
            stack.push_back(Frame{&child, 0, link});
            continue;
        }
        if (n.kind == YamlNode::Kind::Mapping) {
            if (auto st = merge_mapping(n, &f.link); !st) return st;
        }
        stack.pop_back();
    }
    return {};
}

}  // namespace tollmark::config_detail
