// Plain text tables for the command line: columns two spaces apart, each as wide as its widest
// cell (counted in bytes), no trailing spaces, one line per row after the head.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tollmark::text_table {

// `left(c)` says whether column c reads left to right (names); the others line up on the right
// (numbers). Every row has as many cells as `head`.
template <class LeftAligned>
std::string render(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows,
                   LeftAligned left) {
    std::vector<std::size_t> width(head.size());
    for (std::size_t c = 0; c < head.size(); ++c) {
        width[c] = head[c].size();
        for (const auto& r : rows) width[c] = std::max(width[c], r[c].size());
    }
    std::string out;
    auto put = [&](const std::vector<std::string>& r) {
        for (std::size_t c = 0; c < r.size(); ++c) {
            if (c) out.append("  ");
            out.append(left(c) ? fmt::format("{:<{}}", r[c], width[c])
                               : fmt::format("{:>{}}", r[c], width[c]));
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out.push_back('\n');
    };
    put(head);
    for (const auto& r : rows) put(r);
    return out;
}

}  // namespace tollmark::text_table
