// The dashboard's files, embedded in the binary at build time (see cmake/embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace tollmark {

struct WebAsset {
    std::string_view path;  // the URL path it is served at
    std::string_view content_type;
    std::string_view body;
};

std::span<const WebAsset> web_assets();

}  // namespace tollmark
