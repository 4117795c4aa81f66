#include "log/filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/ascii.hpp"

namespace tollmark::log {

namespace {

bool is_target_char(char c) noexcept {
    return ascii::is_alnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
}

std::string_view trim(std::string_view s) noexcept {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Span part of a directive, starting at '[': "[name]" or "[name{fields}]" or "[{fields}]".
// Returns the length of the part, or 0 when it is malformed.
std::size_t span_length(std::string_view s) noexcept {
    std::size_t i = 1;
    while (i < s.size() && s[i] != ']' && s[i] != '{') {
        if (s[i] == '[' || s[i] == '}' || s[i] == '=' || s[i] == ',') return 0;
        ++i;
    }
    if (i < s.size() && s[i] == '{') {
        ++i;
        while (i < s.size() && s[i] != '}') {
            if (s[i] == '{' || s[i] == '[' || s[i] == ']') return 0;
            ++i;
        }
        if (i >= s.size()) return 0;
        ++i;  // past '}'
    }
    if (i >= s.size() || s[i] != ']') return 0;
    return i + 1;
}

struct Parsed {
    enum class Kind { Default, Target, Span } kind;
    std::string target;
    Level level;
};

std::optional<Parsed> parse_directive(std::string_view d) {
    std::size_t i = 0;
    while (i < d.size() && is_target_char(d[i])) ++i;
    std::string_view target = d.substr(0, i);
    bool span = false;
    if (i < d.size() && d[i] == '[') {
        std::size_t n = span_length(d.substr(i));
        if (n == 0) return std::nullopt;
        i += n;
        span = true;
    }
    std::optional<Level> level;
    if (i < d.size()) {
        if (d[i] != '=') return std::nullopt;
        level = parse_level(d.substr(i + 1));
        if (!level) return std::nullopt;
        if (target.empty() && !span) return std::nullopt;  // "=debug"
    }
    if (span) return Parsed{Parsed::Kind::Span, std::string(target), level.value_or(Level::Trace)};
    if (level) return Parsed{Parsed::Kind::Target, std::string(target), *level};
    if (auto bare = parse_level(target)) return Parsed{Parsed::Kind::Default, {}, *bare};
    return Parsed{Parsed::Kind::Target, std::string(target), Level::Trace};
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) noexcept {
    static constexpr std::array<std::pair<std::string_view, Level>, 6> names{{
        {"trace", Level::Trace},
        {"debug", Level::Debug},
        {"info", Level::Info},
        {"warn", Level::Warn},
        {"error", Level::Error},
        {"off", Level::Off},
    }};
    for (const auto& [name, level] : names) {
        if (name.size() == text.size() && std::equal(name.begin(), name.end(), text.begin(),
                                                     [](char a, char b) { return a == ascii::to_lower(b); }))
            return level;
    }
    return std::nullopt;
}

Filter Filter::at_level(Level level) {
    Filter f;
    f.default_ = level;
    f.most_verbose_ = level;
    return f;
}

std::optional<Filter> parse_filter(std::string_view text) {
    Filter f;
    bool saw_directive = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view piece = trim(text.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        saw_directive = true;
        auto d = parse_directive(piece);
        if (!d) return std::nullopt;
        switch (d->kind) {
            case Parsed::Kind::Default: f.default_ = d->level; break;
            case Parsed::Kind::Target: {
                // A later directive for the same target replaces the earlier one.
                auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                         [&](const Filter::Directive& e) { return e.target == d->target; });
                if (same != f.directives_.end()) {
                    same->level = d->level;
                } else {
                    f.directives_.push_back({std::move(d->target), d->level});
                }
                break;
            }
            case Parsed::Kind::Span: break;
        }
    }
    if (!saw_directive) f.default_ = Level::Error;
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Filter::Directive& a, const Filter::Directive& b) {
                         return a.target.size() > b.target.size();
                     });
    f.most_verbose_ = f.default_;
    for (const auto& d : f.directives_) f.most_verbose_ = std::min(f.most_verbose_, d.level);
    return f;
}

Filter filter_or_info(std::string_view text) {
    if (auto f = parse_filter(text)) return std::move(*f);
    return Filter::at_level(Level::Info);
}

}  // namespace tollmark::log
