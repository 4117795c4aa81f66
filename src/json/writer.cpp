#include "json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollmark::json {

namespace {
// 0: copy, 1: needs an escape.
constexpr auto make_table() {
    struct T {
        bool v[256];
    } t{};
    for (int c = 0; c < 0x20; ++c) t.v[c] = true;
    t.v[static_cast<unsigned char>('"')] = true;
    t.v[static_cast<unsigned char>('\\')] = true;
    return t;
}
constexpr auto kNeedsEscape = make_table();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of `w` is below 0x20, a quote or a backslash (exact, no false negatives).
inline bool has_special(std::uint64_t w) {
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    const std::uint64_t quote = (q - kOnes) & ~q;
    const std::uint64_t bslash = (b - kOnes) & ~b;
    return ((below_space | quote | bslash) & kHighs) != 0;
}

// The letter of the two-byte escape of each byte ('n' for a line feed), 0 for bytes written
// as \u00XX. A table rather than a switch: text full of code has an escape every few dozen
// bytes, and a jump per escape was the largest cost of writing it.
constexpr auto make_short_escapes() {
    struct T {
        char v[256];
    } t{};
    t.v[static_cast<unsigned char>('"')] = '"';
    t.v[static_cast<unsigned char>('\\')] = '\\';
    t.v[static_cast<unsigned char>('\b')] = 'b';
    t.v[static_cast<unsigned char>('\f')] = 'f';
    t.v[static_cast<unsigned char>('\n')] = 'n';
    t.v[static_cast<unsigned char>('\r')] = 'r';
    t.v[static_cast<unsigned char>('\t')] = 't';
    return t;
}
constexpr auto kShortEscape = make_short_escapes();

// Writes the escape of `c` at `d`; returns the end. At most 6 bytes.
inline char* put_escape(char* d, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    d[0] = '\\';
    const char letter = kShortEscape.v[c];
    if (letter != 0) {
        d[1] = letter;
        return d + 2;
    }
    d[1] = 'u';
    d[2] = '0';
    d[3] = '0';
    d[4] = kHex[c >> 4];
    d[5] = kHex[c & 0xF];
    return d + 6;
}

// Bytes kept free at the end of the output so that one 16-byte block store and one escape
// always fit.
constexpr std::size_t kSlack = 16 + 6;
// The same for a 64-byte chunk: every byte escaped (6 each) plus one 64-byte overcopy.
constexpr std::size_t kChunkSlack = 64 * 6 + 64;

#if defined(__SSE2__)
// Bits set for the bytes of the 16 at `p` that need an escape.
inline unsigned special_mask16(const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);  // x <= 0x1F
    const __m128i hit = _mm_or_si128(
        ctl, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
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

// Escapes from `p` into `d` until the input ends or fewer than kSlack bytes are left before
// `d_end`.
//
// Text is mostly clean, so clean runs are copied in blocks. Text full of code has an escape every
// few dozen bytes, though, and a branch on "is there one in this block" would then be
// mispredicted about once per escape. So a 64-byte chunk takes one such branch, and its escapes
// are walked through the bit mask: before each one, 64 bytes are copied and the output advanced
// by the length of the clean run only, with no branch on that length.
inline void escape_block(const char*& p, const char* end, char*& d, const char* d_end) {
    while (static_cast<std::size_t>(d_end - d) >= kSlack) {
#if defined(__SSE2__)
        // 128 input bytes left, so that the overcopy after the last escape stays inside.
        if (end - p >= 128 && static_cast<std::size_t>(d_end - d) >= kChunkSlack) {
            std::uint64_t mask =
                std::uint64_t{special_mask16(p)} | (std::uint64_t{special_mask16(p + 16)} << 16) |
                (std::uint64_t{special_mask16(p + 32)} << 32) | (std::uint64_t{special_mask16(p + 48)} << 48);
            const char* const chunk = p;
            unsigned pos = 0;
            while (mask != 0) {
                const unsigned k = static_cast<unsigned>(__builtin_ctzll(mask));
                mask &= mask - 1;
                copy64(d, chunk + pos);
                d += k - pos;
                d = put_escape(d, static_cast<unsigned char>(chunk[k]));
                pos = k + 1;
            }
            copy64(d, chunk + pos);
            d += 64 - pos;
            p = chunk + 64;
            continue;
        }
        if (end - p >= 16) {
            const unsigned mask = special_mask16(p);
            copy16(d, p);
            const unsigned clean = mask == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(mask));
            p += clean;
            d += clean;
            if (mask != 0) d = put_escape(d, static_cast<unsigned char>(*p++));
            continue;
        }
#else
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (!has_special(w)) {
                std::memcpy(d, p, 8);
                p += 8;
                d += 8;
                continue;
            }
        }
#endif
        if (p == end) return;
        const unsigned char c = static_cast<unsigned char>(*p++);
        if (kNeedsEscape.v[c]) {
            d = put_escape(d, c);
        } else {
            *d++ = static_cast<char>(c);
        }
    }
}
}  // namespace

void append_escaped(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    // Room for the text as it is plus a margin for escapes; a text with more escapes than that
    // takes a second round, with room for the worst case.
    std::size_t margin_per_8 = 1;
    while (p < end) {
        const std::size_t rest = static_cast<std::size_t>(end - p);
        const std::size_t start = out.size();
        out.resize_and_overwrite(start + rest + rest / 8 * margin_per_8 + kChunkSlack,
                                 [&](char* buf, std::size_t n) {
                                     char* d = buf + start;
                                     escape_block(p, end, d, buf + n);
                                     return static_cast<std::size_t>(d - buf);
                                 });
        margin_per_8 = 40;
    }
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
