// The YAML tree mapped onto the Config records, and the checks across settings made after it;
// private to the config module. The error texts are the ones the user sees.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/yaml_tree.hpp"

namespace tollmark::config_detail {

// Reads the sections of a document's root into `c`, which starts from its defaults: unknown
// keys are skipped, a value of the wrong type is an error naming its path and position.
Status map_config(const YamlNode& root, Config& c);

// "section.key" of every key the sections' readers take, in file order (the key table of
// keys.cpp must name the same).
std::vector<std::string> section_key_names();

// The first setting (or combination of settings) that cannot work, if any.
std::optional<ConfigError> validate(const Config& c);

}  // namespace tollmark::config_detail
