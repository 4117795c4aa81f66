// Parses arbitrary bytes as a log filter, then checks the parsed filter against a plain reading
// of its own directives: the longest matching target decides, else the default level, and the
// quick "most verbose" check never rejects an event the directives let through.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/filter.hpp"

using tollmark::log::Filter;
using tollmark::log::Level;

namespace {

bool reference(const Filter& f, Level level, std::string_view target) {
    if (level >= Level::Off) return false;
    const Filter::Directive* best = nullptr;
    for (const auto& d : f.directives()) {
        if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) best = &d;
    }
    return level >= (best ? best->level : f.default_level());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto filter = tollmark::log::parse_filter(text);
    Filter fallback = tollmark::log::filter_or_info(text);
    if (!filter) {
        if (fallback.default_level() != Level::Info || !fallback.directives().empty()) std::abort();
        return 0;
    }
    std::string targets[] = {"tollmark", "tollmark::server", "tollmark::server::probe", "other", ""};
    for (const auto& d : filter->directives()) {
        if (d.target.empty()) std::abort();
    }
    for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
        for (const auto& t : targets) {
            if (filter->enabled(level, t) != reference(*filter, level, t)) std::abort();
        }
        for (const auto& d : filter->directives()) {
            if (filter->enabled(level, d.target) != reference(*filter, level, d.target)) std::abort();
            if (filter->enabled(level, d.target) && level < filter->most_verbose()) std::abort();
        }
    }
    return 0;
}
