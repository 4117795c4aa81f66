// Small helpers shared by the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace tollmark::testing {

// The configuration that `yaml` maps to; a failure is reported and yields the defaults.
inline Config loads(std::string_view yaml) {
    auto r = Config::from_yaml(yaml);
    EXPECT_TRUE(r.has_value()) << "input:\n" << yaml << "\nerror: " << (r ? "" : r.error().debug());
    return r ? *r : Config{};
}

// The payload of the error of `kind` that `yaml` must fail with ("" when it does not).
inline std::string fails(std::string_view yaml, ConfigError::Kind kind = ConfigError::Kind::Parse) {
    auto r = Config::from_yaml(yaml);
    if (r.has_value()) {
        ADD_FAILURE() << "loaded, expected an error; input:\n" << yaml;
        return {};
    }
    EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
    return r.error().payload();
}

}  // namespace tollmark::testing
