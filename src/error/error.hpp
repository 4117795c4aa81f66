// Program-wide error values: ConfigError for loading the configuration, Error for everything
// else. Both have a display form (what a user reads) and a debug form (kind name and payload,
// printed by the entry point on a start-up failure).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tollmark {

// A string in the quoted debug form: between double quotes, with \" \\ \n \r \t \0 escaped and
// other control characters written as \u{XX}.
std::string debug_quote(std::string_view s);

// When the UTF-8 sequence at s[i] is a character that would hide or reorder what a terminal
// shows (a C1 control, the soft hyphen, a zero-width, direction or line-separator mark, a word
// joiner, the BOM): its length, with the code point in `cp`. Otherwise 0.
std::size_t invisible_at(std::string_view s, std::size_t i, char32_t& cp);

// An operating-system I/O error (or an I/O-like failure such as invalid UTF-8 in a file).
struct IoError {
    int code = 0;         // errno, 0 when the error did not come from the OS
    std::string kind;     // "NotFound", "AddrInUse", "InvalidData", ...
    std::string message;  // strerror text, or the custom message

    static IoError from_errno(int err);
    static IoError custom(std::string kind, std::string message);
    std::string display() const;  // "Address already in use (os error 98)"
    std::string debug() const;    // Os { code: 98, kind: AddrInUse, message: "Address already in use" }
};

class ConfigError {
public:
    enum class Kind : std::uint8_t { FileRead, Parse, NotFound, Validation };

    static ConfigError file_read(IoError e);
    static ConfigError parse(std::string reader_message);
    static ConfigError not_found(std::string text);
    static ConfigError validation(std::string text);

    Kind kind() const { return kind_; }
    // The payload's own display text (the I/O error's display for FileRead).
    const std::string& payload() const { return payload_; }
    const std::optional<IoError>& io() const { return io_; }

    std::string display() const;  // "Invalid configuration: {}" etc.
    std::string debug() const;    // Validation("...") / FileRead(Os { ... })
    std::string_view kind_name() const;

private:
    Kind kind_ = Kind::Parse;
    std::string payload_;
    std::optional<IoError> io_;
};

// An error of the outgoing HTTP client: a message, its causes (outermost first) and the
// classification flags that log lines print.
struct HttpError {
    std::string message;
    std::vector<std::string> causes;
    bool connect = false;  // no connection could be made (resolve, connect, TLS handshake)
    bool timeout = false;  // a time limit ran out
    bool body = false;     // failure while sending or receiving a body
    bool decode = false;   // failure while decoding a body (content encoding)
    bool request = false;  // the request itself could not be built (bad URL or header)

    std::string display() const { return message; }
    std::string debug() const;
};

// The Messages API's error type for an HTTP status: 400 invalid_request_error, 401
// authentication_error, 402 billing_error, 403 permission_error, 404 not_found_error, 413
// request_too_large, 429 rate_limit_error, 504 timeout_error, 529 overloaded_error, any other
// 4xx invalid_request_error, anything else api_error.
std::string_view messages_error_type(int status);

// An error body of the Messages API: {"type":"error","error":{"type":"<type>","message":"<text>"}}.
std::string messages_error_body(std::string_view type, std::string_view message);

// "display → cause → cause": the text that error log lines carry.
std::string error_chain(const HttpError& e);

class Error {
public:
    enum class Kind : std::uint8_t { Config, Io, InvalidRequest, Upstream };

    static Error config(ConfigError e);
    static Error io(IoError e);
    static Error text(Kind kind, std::string text);  // for the kinds whose payload is a text
    static Error upstream(std::string text) { return make_text(Kind::Upstream, std::move(text)); }

    Kind kind() const { return kind_; }
    std::string display() const;
    std::string debug() const;
    std::string_view kind_name() const;
    int status() const;
    std::string_view code() const;
    // {"error":{"code":"...","message":"..."}}
    std::string body_json() const;
    // The same error in the Messages API's shape (messages_error_body of status() and display()).
    std::string messages_body_json() const;

    const std::optional<ConfigError>& config_error() const { return config_; }
    const std::optional<IoError>& io_error() const { return io_; }
    const std::string& text_payload() const { return text_; }

private:
    static Error make_text(Kind kind, std::string text);
    Kind kind_ = Kind::Upstream;
    std::string text_;
    std::optional<ConfigError> config_;
    std::optional<IoError> io_;
};

}  // namespace tollmark
