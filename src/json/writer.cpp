#include "json/writer.hpp"

#include <cmath>
#include <cstring>

namespace tollmark::json {

namespace {
// 0: copy, 1: needs an escape.
constexpr auto make_table() {
    struct T { bool v[256]; } t{};
    for (int c = 0; c < 0x20; ++c) t.v[c] = true;
    t.v[static_cast<unsigned char>('"')] = true;
    t.v[static_cast<unsigned char>('\\')] = true;
    return t;
}
constexpr auto kNeedsEscape = make_table();
}  // namespace

void append_escaped(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!kNeedsEscape.v[c]) {
            ++p;
            continue;
        }
        out.append(run, p);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(buf, 6);
            }
        }
        ++p;
        run = p;
    }
    out.append(run, end);
}

void append_f32(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    out.append(text);
    // Keep integral values recognisable as floats ("1.0", not "1").
    if (text.find_first_of(".eEn") == std::string_view::npos) out.append(".0");
}

}  // namespace tollmark::json
