/*
 * Turns a numeric HTTP status and raw answer bytes into text that can be printed. The two
 * functions are independent and keep no state between calls: one looks a reason phrase up in a
 * fixed table, the other walks the bytes once from left to right, copying well-formed UTF-8 and
 * substituting the rest.
 */
#include "answer/text.hpp"

#include <fmt/format.h>

namespace tollmark {

// The number is printed whatever its value, so an unlisted code is still readable: 299 gives "299
// <unknown status code>".
std::string status_text(unsigned status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        // Keeps `reason` from reaching the format call as a null pointer.
        default: reason = "<unknown status code>";
    }
    return fmt::format("{} {}", status, reason);
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    // Exact for valid input; the string may still grow, since one bad byte turns into the three
    // bytes of U+FFFD.
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // A length of 0 marks a byte that cannot begin a sequence: a stray continuation byte, C0
        // or C1 (overlong forms only), or F5 and above.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // The second byte's range is narrowed after four lead bytes: E0 and F0 would otherwise
            // admit overlong forms, ED the surrogates U+D800 to U+DFFF, and F4 code points above
            // U+10FFFF.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // Take the longest valid prefix of the sequence; an invalid one becomes one U+FFFD.
        std::size_t j = 1;
        if (len) {
            // The bound on `i + j` stops a sequence cut off by the end of the input from being
            // read past it; `j` then stays below `len` and the sequence counts as invalid.
            for (; j < len && i + j < n; ++j) {
                unsigned char b = p[i + j];
                // Only the second byte has the narrowed range; later ones take any continuation
                // byte, 80 to BF.
                unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
                if (b < l || b > h) break;
            }
        }
        if (len && j == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Skips only the bytes that matched, so the one that broke the sequence is examined
            // afresh: E2 82 41 stops at `j` = 2 and yields one U+FFFD, then "A". As `j` is at
            // least 1, the loop always advances.
            i += j;
        }
    }
    return out;
}

}  // namespace tollmark
