// How an answer's status and bytes are shown in log lines.
#pragma once

#include <string>
#include <string_view>

namespace tollmark {

// "200 OK"; "<unknown status code>" as the reason of a code without one.
std::string status_text(unsigned status);

// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tollmark
