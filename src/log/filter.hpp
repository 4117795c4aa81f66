// The event filter: comma-separated directives, each a level name (the default for every
// target), `target=level`, or a bare target (that target at every level).
//
//   "warn,tollmark=debug"   warnings from everyone, debug and up from tollmark*
//   "tollmark::server=off"  nothing from the server, nothing else either (no default)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace tollmark::log {

// "trace" .. "error" and "off", in any letter case.
std::optional<Level> parse_level(std::string_view text) noexcept;

class Filter {
public:
    struct Directive {
        std::string target;  // events whose target begins with this text
        Level level;         // the least severe level let through
    };

    // A filter that lets `level` and above through for every target.
    static Filter at_level(Level level);

    bool enabled(Level level, std::string_view target) const noexcept {
        if (level < most_verbose_ || level >= Level::Off) return false;
        for (const Directive& d : directives_) {
            if (target.starts_with(d.target)) return level >= d.level;
        }
        return level >= default_;
    }

    // The most verbose level any event can pass with: everything below is rejected by
    // comparing against this alone.
    Level most_verbose() const noexcept { return most_verbose_; }
    Level default_level() const noexcept { return default_; }
    // Longest target first, so the first prefix match is the most specific one.
    const std::vector<Directive>& directives() const noexcept { return directives_; }

private:
    friend std::optional<Filter> parse_filter(std::string_view text);

    Level default_ = Level::Off;
    std::vector<Directive> directives_;
    Level most_verbose_ = Level::Off;
};

// nullopt when the text does not parse (unbalanced brackets, an unknown level after '=',
// characters no target can hold). Empty directives are skipped; a text with no directive at
// all lets errors through, so that only an explicit "off" silences them. Directives scoped to a
// span ("target[span]=debug") are accepted but select nothing: this program's events carry no
// spans.
std::optional<Filter> parse_filter(std::string_view text);

// The filter the program runs with: the parsed text, or "info" when it does not parse.
Filter filter_or_info(std::string_view text);

}  // namespace tollmark::log
