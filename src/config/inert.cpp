// The keys that the file format keeps for existing files and that this version does not act on:
// those the key table (keys.cpp) marks inert.
#include <vector>

#include "config/config.hpp"
#include "config/keys.hpp"

namespace tollmark {

std::span<const std::string_view> inert_keys() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> v;
        for (const ConfigKey& k : config_keys()) {
            if (k.use == Use::Inert) v.push_back(k.name);
        }
        return v;
    }();
    return names;
}

std::vector<std::string_view> inert_keys_changed(const Config& c) {
    std::vector<std::string_view> out;
    for (const ConfigKey& k : config_keys()) {
        if (k.use == Use::Inert && k.set_in(c)) out.push_back(k.name);
    }
    return out;
}

}  // namespace tollmark
