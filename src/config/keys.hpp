// Every key of the sections of the configuration file, once: its name, the member it sets,
// whether a reload applies it at once or only a restart does, and whether this version acts on
// it. The reload report (diff.cpp), the notes about keys this version ignores (inert.cpp) and
// the settings a reload keeps as they run (app) all read this table; the loader's readers
// (records.cpp) are checked against it by a test. The list sections (upstreams,
// api_key_profiles, pricing, budgets) are records of their own and reload live.
#pragma once

#include <span>
#include <string_view>

#include "config/config.hpp"

namespace tollmark {

enum class Reload : bool { Live, Restart };
enum class Use : bool { Used, Inert };

struct ConfigKey {
    std::string_view name;  // "section.key"
    Reload reload = Reload::Live;
    Use use = Use::Used;
    // Whether the key's value differs between two configurations.
    bool (*differs)(const Config& a, const Config& b) = nullptr;
    // Whether `c` holds something else than the built-in default (for an inert key's note).
    bool (*set_in)(const Config& c) = nullptr;
    // Gives `next` the running value (a restart-only key a reload keeps).
    void (*keep)(Config& next, const Config& running) = nullptr;
};

std::span<const ConfigKey> config_keys();

}  // namespace tollmark
