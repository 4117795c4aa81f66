#include "types/json_string.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "util/ascii.hpp"

namespace tollmark::types_detail {
namespace {

// The code unit of four hex digits at `p`, or -1.
int hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = ascii::hex_value(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

char* put_utf8(char* d, std::uint32_t cp) {
    if (cp < 0x80) {
        *d++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *d++ = static_cast<char>(0xC0 | (cp >> 6));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *d++ = static_cast<char>(0xE0 | (cp >> 12));
        *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *d++ = static_cast<char>(0xF0 | (cp >> 18));
        *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return d;
}

// What each one-letter escape stands for ('\n' for 'n'); 0 for letters that are not escapes.
constexpr auto make_simple_escapes() {
    struct T {
        char v[256];
    } t{};
    t.v[static_cast<unsigned char>('"')] = '"';
    t.v[static_cast<unsigned char>('\\')] = '\\';
    t.v[static_cast<unsigned char>('/')] = '/';
    t.v[static_cast<unsigned char>('b')] = '\b';
    t.v[static_cast<unsigned char>('f')] = '\f';
    t.v[static_cast<unsigned char>('n')] = '\n';
    t.v[static_cast<unsigned char>('r')] = '\r';
    t.v[static_cast<unsigned char>('t')] = '\t';
    return t;
}
constexpr auto kSimpleEscape = make_simple_escapes();

// Decodes the escape at `p` (a backslash) into `d`; advances both. False for a bad escape or a
// lone surrogate.
inline bool decode_escape(const char*& p, const char* end, char*& d) {
    if (end - p < 2) return false;
    const char e = p[1];
    if (e != 'u') {
        const char simple = kSimpleEscape.v[static_cast<unsigned char>(e)];
        if (simple == 0) return false;
        *d++ = simple;
        p += 2;
        return true;
    }
    const int unit = end - p >= 6 ? hex4(p + 2) : -1;
    if (unit < 0) return false;
    p += 6;
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = (end - p >= 6 && p[0] == '\\' && p[1] == 'u') ? hex4(p + 2) : -1;
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return false;
    }
    d = put_utf8(d, cp);
    return true;
}

#if defined(__SSE2__)
inline unsigned backslash_mask16(const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
}

inline void copy16(char* d, const char* p) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline void copy64(char* d, const char* p) {
    copy16(d, p);
    copy16(d + 16, p + 16);
    copy16(d + 32, p + 32);
    copy16(d + 48, p + 48);
}
#endif

}  // namespace

// Decodes the inside of a JSON string (between its quotes) straight into `out`, which saves
// simdjson's own copy of long texts. False for a bad escape or a lone surrogate; UTF-8 and raw
// control characters were checked when simdjson indexed the body.
//
// The decoded text is never longer than `raw`, and the output never runs ahead of the input, so
// block copies that write up to 64 bytes past the output position stay inside `out` as long as
// as many input bytes are left. Like the writer, a 64-byte chunk takes one branch on "any
// backslash here" and its escapes are then walked through the bit mask, since text full of code
// would otherwise mispredict that branch about once per escape.
bool decode_string(std::string_view raw, std::string& out) {
    bool ok = true;
    out.resize_and_overwrite(raw.size(), [&](char* buf, std::size_t) {
        const char* p = raw.data();
        const char* const end = p + raw.size();
        char* d = buf;
#if defined(__SSE2__)
        while (end - p >= 128) {
            std::uint64_t mask = std::uint64_t{backslash_mask16(p)} |
                                 (std::uint64_t{backslash_mask16(p + 16)} << 16) |
                                 (std::uint64_t{backslash_mask16(p + 32)} << 32) |
                                 (std::uint64_t{backslash_mask16(p + 48)} << 48);
            const char* const chunk = p;
            unsigned pos = 0;  // input consumed in this chunk; may pass 64 when an escape crosses it
            while (mask != 0) {
                const unsigned k = static_cast<unsigned>(__builtin_ctzll(mask));
                copy64(d, chunk + pos);
                d += k - pos;
                const char* q = chunk + k;
                if (!decode_escape(q, end, d)) {
                    ok = false;
                    return static_cast<std::size_t>(d - buf);
                }
                pos = static_cast<unsigned>(q - chunk);
                // A backslash inside the escape just read ("\\", a low surrogate) starts nothing.
                mask = pos >= 64 ? 0 : mask & (~std::uint64_t{0} << pos);
            }
            if (pos < 64) {
                copy64(d, chunk + pos);
                d += 64 - pos;
                pos = 64;
            }
            p = chunk + pos;
        }
        while (end - p >= 16) {
            const unsigned mask = backslash_mask16(p);
            copy16(d, p);
            if (mask == 0) {
                p += 16;
                d += 16;
                continue;
            }
            const unsigned clean = static_cast<unsigned>(__builtin_ctz(mask));
            p += clean;
            d += clean;
            if (!decode_escape(p, end, d)) {
                ok = false;
                return static_cast<std::size_t>(d - buf);
            }
        }
#endif
        while (p < end) {
            if (*p != '\\') {
                *d++ = *p++;
            } else if (!decode_escape(p, end, d)) {
                ok = false;
                break;
            }
        }
        return static_cast<std::size_t>(d - buf);
    });
    return ok;
}

}  // namespace tollmark::types_detail
