// Reads arbitrary bytes as a configuration file. It must never crash, hang or read out of
// bounds; a refused text gets an error that formats, and an accepted one reads the same again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = tollmark::Config::from_yaml(text);
    if (!config) {
        if (config.error().display().empty() || config.error().debug().empty()) std::abort();
        return 0;
    }
    auto again = tollmark::Config::from_yaml(text);
    if (!again) std::abort();
    return 0;
}
