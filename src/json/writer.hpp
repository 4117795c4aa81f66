// A small compact-JSON writer. It appends to a caller-owned std::string, so a caller can reuse
// one buffer for a whole document. Strings are escaped the usual way: `"` and `\`, the short
// escapes \b \f \n \r \t, other control characters as \u00XX; everything else (UTF-8 included)
// is copied as is.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace tollmark::json {

// Appends `s` escaped, without the surrounding quotes.
void append_escaped(std::string& out, std::string_view s);

inline void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    append_escaped(out, s);
    out.push_back('"');
}

inline void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

inline void append_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

// Shortest text that reads back to the same 32-bit float ("0.1" for 0.1f). Non-finite values,
// which JSON cannot hold, are written as null.
void append_f32(std::string& out, float v);

// Writes one object's members with commas in between: w.key("a"); w.out.append(...);
struct ObjectWriter {
    std::string& out;
    bool first = true;
    explicit ObjectWriter(std::string& o) : out(o) { out.push_back('{'); }
    void key(std::string_view k) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
    }
    void end() { out.push_back('}'); }
};

}  // namespace tollmark::json
