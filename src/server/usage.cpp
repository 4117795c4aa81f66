#include "server/usage.hpp"

#include <simdjson.h>

#include <fmt/format.h>

namespace tollmark {

namespace {

simdjson::dom::parser& parser() {
    thread_local simdjson::dom::parser p;
    return p;
}

// The parser keeps buffers of about 15 bytes per byte of the largest document it has read. One
// large answer must not leave that much held by a worker thread for the life of the process.
constexpr std::size_t kKeepCapacity = 1 << 20;
struct ReleaseIfLarge {
    ~ReleaseIfLarge() {
        auto& p = parser();
        if (p.capacity() > kKeepCapacity) p = simdjson::dom::parser{};
    }
};

std::optional<std::uint64_t> non_negative_integer(simdjson::dom::element e) {
    switch (e.type()) {
        case simdjson::dom::element_type::UINT64: return e.get_uint64().value_unsafe();
        case simdjson::dom::element_type::INT64: {
            auto v = e.get_int64().value_unsafe();
            if (v < 0) return std::nullopt;
            return static_cast<std::uint64_t>(v);
        }
        default: return std::nullopt;
    }
}

// The last member named `key` of `obj` (a repeated key reads as its last occurrence, as a
// generic JSON value would hold it).
std::optional<simdjson::dom::element> last_member(simdjson::dom::object obj, std::string_view key) {
    std::optional<simdjson::dom::element> found;
    for (auto field : obj) {
        if (field.key == key) found = field.value;
    }
    return found;
}

// Reads the two counts of a usage object, each under the first of its names that is present.
void read_counts(simdjson::dom::object u, std::string_view prompt, std::string_view prompt_alt,
                 std::string_view completion, std::string_view completion_alt, StrictUsage& out) {
    bool prompt_seen = false;
    bool completion_seen = false;
    for (auto field : u) {
        if (field.key == prompt || (!prompt_seen && !prompt_alt.empty() && field.key == prompt_alt)) {
            if (field.key == prompt) prompt_seen = true;
            auto v = non_negative_integer(field.value);
            out.prompt_ok = v.has_value();
            out.usage.prompt_tokens = v.value_or(0);
        } else if (field.key == completion ||
                   (!completion_seen && !completion_alt.empty() && field.key == completion_alt)) {
            if (field.key == completion) completion_seen = true;
            auto v = non_negative_integer(field.value);
            out.completion_ok = v.has_value();
            out.usage.completion_tokens = v.value_or(0);
        }
    }
}

}  // namespace

std::optional<StrictUsage> read_usage_strict(std::string_view text) {
    ReleaseIfLarge release;  // after the document below is done with
    simdjson::dom::element doc;
    if (parser().parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    StrictUsage out;
    simdjson::dom::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) return out;
    simdjson::dom::element usage;
    bool have_usage = false;
    bool no_choices = false;
    for (auto field : root) {
        if (field.key == "usage") {
            usage = field.value;
            have_usage = true;
        } else if (field.key == "choices") {
            simdjson::dom::array choices;
            no_choices = field.value.get_array().get(choices) == simdjson::SUCCESS && choices.size() == 0;
        }
    }
    if (!have_usage) return out;
    simdjson::dom::object u;
    if (usage.get_object().get(u) != simdjson::SUCCESS) return out;
    out.usage_only = no_choices;
    read_counts(u, "prompt_tokens", {}, "completion_tokens", {}, out);
    return out;
}

std::optional<StrictUsage> read_api_usage(std::string_view text) {
    ReleaseIfLarge release;
    simdjson::dom::element doc;
    if (parser().parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    StrictUsage out;
    simdjson::dom::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) return out;
    auto usage = last_member(root, "usage");
    if (!usage || usage->is_null()) {
        // A responses event carries the whole response, usage inside it.
        simdjson::dom::object response;
        if (auto r = last_member(root, "response"); r && r->get_object().get(response) == simdjson::SUCCESS) {
            usage = last_member(response, "usage");
        }
    }
    simdjson::dom::object u;
    if (!usage || usage->get_object().get(u) != simdjson::SUCCESS) return out;
    read_counts(u, "prompt_tokens", "input_tokens", "completion_tokens", "output_tokens", out);
    return out;
}

std::optional<Usage> read_usage(std::string_view body) {
    auto s = read_usage_strict(body);
    if (!s) return std::nullopt;
    return s->usage;
}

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
        default: reason = "<unknown status code>";
    }
    return fmt::format("{} {}", status, reason);
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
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
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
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
            for (; j < len && i + j < n; ++j) {
                unsigned char b = p[i + j];
                unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
                if (b < l || b > h) break;
            }
        }
        if (len && j == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += j;
        }
    }
    return out;
}

}  // namespace tollmark
