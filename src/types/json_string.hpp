// Decoding the inside of a JSON string (between its quotes), for the request reader.
#pragma once

#include <string>
#include <string_view>

namespace tollmark::types_detail {

// Decodes `raw` straight into `out` (appending), which saves simdjson's own copy of long
// texts. False for a bad escape or a lone surrogate; UTF-8 and raw control characters must have
// been checked already (simdjson does when it indexes the body).
bool decode_string(std::string_view raw, std::string& out);

}  // namespace tollmark::types_detail
