// Percent-decoding of URL paths and query strings.
#pragma once

#include <string>
#include <string_view>

#include "util/ascii.hpp"

namespace tollmark {

// %XX escapes decoded (a malformed one is kept as it is); with `plus_is_space`, "+" is a space
// as in a query string.
inline std::string percent_decode(std::string_view s, bool plus_is_space) {
    constexpr auto hex = ascii::hex_value;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (plus_is_space && s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace tollmark
