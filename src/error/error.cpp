/*
 * Builds the program's error values and renders them as text: a display form for users, a debug
 * form with kind name and payload, and JSON error bodies. The static factories set a kind together
 * with the payload that belongs to it, and the renderers later switch on that kind to decide which
 * payload to read, so the two must stay in step. Rendering nests: an Error asks the ConfigError or
 * IoError it holds for its text, then puts its own subject or kind name around it. Payload texts
 * in debug forms pass through debug_quote.
 */
#include "error/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tollmark {

namespace {

// Invisible characters that would hide or reorder what a terminal shows: C1 controls, the soft
// hyphen, zero-width and direction marks, line and paragraph separators, word joiners, BOM.
bool invisible(char32_t cp) {
    // Each of these code points takes two or three bytes in UTF-8, which is why decode_short can
    // ignore four-byte sequences. A range added above U+FFFF would never match until that function
    // handles them too.
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

// The code point of the 2- or 3-byte UTF-8 sequence at s[i] (its length in `len`), or 0.
char32_t decode_short(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The length test stands before the reads of later bytes, so a sequence cut off by the end of
    // `s` is refused without reading past it.
    if ((b(i) & 0xE0) == 0xC0 && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80) {
        len = 2;
        return (char32_t(b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if ((b(i) & 0xF0) == 0xE0 && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) {
        len = 3;
        // For the bytes E2 80 8B this gives 0x2000 | 0 | 0x0B, that is U+200B.
        return (char32_t(b(i) & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    // `len` is left as it was, so callers start it at 0 and test it rather than the result: the
    // bytes C0 80 also decode to 0, but with a length of 2.
    return 0;
}

}  // namespace

std::size_t invisible_at(std::string_view s, std::size_t i, char32_t& cp) {
    // ASCII and continuation bytes end here with `cp` untouched, so an index in the middle of a
    // character gives 0. Further down `cp` is written even when the result is 0; only the returned
    // length tells whether there was a match.
    if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0xC0) return 0;
    std::size_t len = 0;
    cp = decode_short(s, i, len);
    return len != 0 && invisible(cp) ? len : 0;
}

// Goes byte by byte. A visible multi-byte character is not copied as a unit: its lead byte and
// then each continuation byte reach a plain push_back, which leaves the sequence, or malformed
// input, unchanged.
std::string debug_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c >= 0xC0) {
                    std::size_t len = 0;
                    const char32_t cp = decode_short(s, i, len);
                    if (len != 0 && invisible(cp)) {
                        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                        // The loop's own ++i accounts for the last byte of the sequence, so only
                        // len - 1 are skipped here.
                        i += len - 1;
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

namespace {
std::string_view errno_kind(int e) {
    switch (e) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        // EAGAIN has the same value on Linux, where a case of its own would be a duplicate label
        // and not compile.
        case EWOULDBLOCK: return "WouldBlock";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case EINTR: return "Interrupted";
        case ENOSPC: return "StorageFull";
        case EROFS: return "ReadOnlyFilesystem";
        case ELOOP: return "FilesystemLoop";
        case ENAMETOOLONG: return "InvalidFilename";
        case ENOMEM: return "OutOfMemory";
        default: return "Uncategorized";
    }
}
}  // namespace

IoError IoError::from_errno(int err) {
    // The strerror text is copied into a string at once, as a later strerror call may overwrite
    // its buffer. `err` should not be 0, since display() and debug() take code 0 for a custom
    // error.
    return IoError{err, std::string(errno_kind(err)), std::strerror(err)};
}

IoError IoError::custom(std::string kind, std::string message) {
    return IoError{0, std::move(kind), std::move(message)};
}

std::string IoError::display() const {
    if (code != 0) return fmt::format("{} (os error {})", message, code);
    return message;
}

std::string IoError::debug() const {
    if (code != 0) {
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, kind, debug_quote(message));
    }
    return fmt::format("Custom {{ kind: {}, error: {} }}", kind, debug_quote(message));
}

ConfigError ConfigError::file_read(IoError e) {
    ConfigError c;
    c.kind_ = Kind::FileRead;
    // The payload must be taken before the next line moves `e` away.
    c.payload_ = e.display();
    c.io_ = std::move(e);
    return c;
}

ConfigError ConfigError::parse(std::string reader_message) {
    ConfigError c;
    c.kind_ = Kind::Parse;
    c.payload_ = std::move(reader_message);
    return c;
}

ConfigError ConfigError::not_found(std::string text) {
    ConfigError c;
    c.kind_ = Kind::NotFound;
    c.payload_ = std::move(text);
    return c;
}

ConfigError ConfigError::validation(std::string text) {
    ConfigError c;
    c.kind_ = Kind::Validation;
    c.payload_ = std::move(text);
    return c;
}

std::string_view ConfigError::kind_name() const {
    // There is no default label, so compilers can warn when a new Kind has no case; the return
    // after the switch only serves values outside the enumeration.
    switch (kind_) {
        case Kind::FileRead: return "FileRead";
        case Kind::Parse: return "Parse";
        case Kind::NotFound: return "NotFound";
        case Kind::Validation: return "Validation";
    }
    return "Parse";
}

std::string ConfigError::display() const {
    switch (kind_) {
        case Kind::FileRead: return "Failed to read configuration file: " + payload_;
        case Kind::Parse: return "Failed to parse configuration: " + payload_;
        case Kind::NotFound: return "Configuration file not found: " + payload_;
        case Kind::Validation: return "Invalid configuration: " + payload_;
    }
    return payload_;
}

std::string ConfigError::debug() const {
    // Only file_read sets io_, so a read failure shows the nested I/O error, as in FileRead(Os {
    // ... }), and the other kinds show their quoted payload.
    std::string inner = io_ ? io_->debug() : debug_quote(payload_);
    return fmt::format("{}({})", kind_name(), inner);
}

std::string HttpError::debug() const {
    // Opens a brace that the last format call closes. The causes part is left out entirely when
    // there are none.
    std::string out = fmt::format("HttpError {{ message: {}", debug_quote(message));
    if (!causes.empty()) {
        out += ", causes: [";
        for (std::size_t i = 0; i < causes.size(); ++i) {
            if (i) out += ", ";
            out += debug_quote(causes[i]);
        }
        out += "]";
    }
    out += fmt::format(", connect: {}, timeout: {}, body: {}, decode: {} }}", connect, timeout, body, decode);
    return out;
}

std::string error_chain(const HttpError& e) {
    std::string out = e.message;
    for (const auto& c : e.causes) {
        out += " \u2192 ";
        out += c;
    }
    return out;
}

Error Error::config(ConfigError e) {
    Error r;
    r.kind_ = Kind::Config;
    r.config_ = std::move(e);
    return r;
}

Error Error::io(IoError e) {
    Error r;
    r.kind_ = Kind::Io;
    r.io_ = std::move(e);
    return r;
}

// `kind` must be InvalidRequest or Upstream: display() and debug() read config_ or io_ for the
// other two, and those stay empty here.
Error Error::text(Kind kind, std::string text) { return make_text(kind, std::move(text)); }

Error Error::make_text(Kind kind, std::string text) {
    Error r;
    r.kind_ = kind;
    r.text_ = std::move(text);
    return r;
}

std::string_view Error::kind_name() const {
    switch (kind_) {
        case Kind::Config: return "Config";
        case Kind::Io: return "Io";
        case Kind::InvalidRequest: return "InvalidRequest";
        case Kind::Upstream: return "Upstream";
    }
    return "Upstream";
}

namespace {
struct KindInfo {
    std::string_view subject;
    int status;
    std::string_view code;
};

// The one table behind status(), code() and the subject in display(), so a new kind gets all three
// in one place.
KindInfo info(Error::Kind k) {
    using K = Error::Kind;
    switch (k) {
        case K::Config: return {"Configuration error", 500, "CONFIG_ERROR"};
        case K::Io: return {"IO error", 500, "IO_ERROR"};
        case K::InvalidRequest: return {"Invalid request", 400, "INVALID_REQUEST"};
        case K::Upstream: return {"Upstream error", 502, "UPSTREAM_ERROR"};
    }
    return {"Upstream error", 502, "UPSTREAM_ERROR"};
}
}  // namespace

int Error::status() const { return info(kind_).status; }
std::string_view Error::code() const { return info(kind_).code; }

std::string Error::display() const {
    std::string payload;
    switch (kind_) {
        // The optional is dereferenced unchecked, relying on config() having set it along with the
        // kind. A validation error with the text "x" ends up as "Configuration error: Invalid
        // configuration: x".
        case Kind::Config: payload = config_->display(); break;
        case Kind::Io: payload = io_->display(); break;
        default: payload = text_;
    }
    return fmt::format("{}: {}", info(kind_).subject, payload);
}

std::string Error::debug() const {
    std::string inner;
    switch (kind_) {
        case Kind::Config: inner = config_->debug(); break;
        case Kind::Io: inner = io_->debug(); break;
        default: inner = debug_quote(text_);
    }
    return fmt::format("{}({})", kind_name(), inner);
}

}  // namespace tollmark

#include "json/writer.hpp"

namespace tollmark {

std::string Error::body_json() const {
    std::string out;
    // The literals hold no quotes around the values, so append_string has to supply them as well
    // as the escaping.
    out.append(R"({"error":{"code":)");
    json::append_string(out, code());
    out.append(R"(,"message":)");
    json::append_string(out, display());
    out.append("}}");
    return out;
}

std::string Error::messages_body_json() const {
    // The type follows from the status alone: InvalidRequest gives 400 and so
    // invalid_request_error, while the 500 and 502 of the other kinds both become api_error.
    return messages_error_body(messages_error_type(status()), display());
}

std::string_view messages_error_type(int status) {
    switch (status) {
        case 400: return "invalid_request_error";
        case 401: return "authentication_error";
        case 402: return "billing_error";
        case 403: return "permission_error";
        case 404: return "not_found_error";
        case 413: return "request_too_large";
        case 429: return "rate_limit_error";
        case 504: return "timeout_error";
        case 529: return "overloaded_error";
        // 422, for example, falls in the 4xx range and gives invalid_request_error; 503, or a
        // status that is no error at all, gives api_error.
        default: return status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
    }
}

std::string messages_error_body(std::string_view type, std::string_view message) {
    std::string out;
    out.append(R"({"type":"error","error":{"type":)");
    json::append_string(out, type);
    out.append(R"(,"message":)");
    json::append_string(out, message);
    out.append("}}");
    return out;
}

}  // namespace tollmark
