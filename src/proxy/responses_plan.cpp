/*
 * Decides whether a whole request body may go to the local server, and rewrites its model when it
 * does. plan_responses takes the last user message out of the body with simdjson, and
 * plan_whole_body classifies it and compares the body's size with the local allowance. with_model
 * is a separate step for the caller: it walks the raw text with a small scanner instead of
 * serialising a parsed document, so that bytes outside the model's value survive. The scanner
 * checks little by itself and relies on the text having been parsed as JSON before.
 */
#include "proxy/responses_plan.hpp"

#include <simdjson.h>

#include <array>

#include "json/writer.hpp"
#include "proxy/plan.hpp"
#include "proxy/thread_parser.hpp"

namespace tollmark {

namespace {

// The truncation's rate: a budget token is two bytes of body.
constexpr std::uint64_t kBytesPerToken = 2;

ContentPart text_part(std::string_view text) {
    ContentPart p;
    p.type = ContentPart::Type::Text;
    p.text = std::string(text);
    return p;
}

// One part of a message's content list: its text for "input_text" (and the chat-style "text"),
// its URL for "input_image"; any other kind is kept as it came.
ContentPart content_part(simdjson::dom::element part) {
    std::string_view type;
    std::string_view text;
    // A part that is not an object, or whose type is missing or not a string, yields an error here
    // and ends up as Other.
    if (part["type"].get_string().get(type) == simdjson::SUCCESS) {
        if ((type == "input_text" || type == "text") &&
            part["text"].get_string().get(text) == simdjson::SUCCESS)
            return text_part(text);
        std::string_view url;
        // Only a plain string URL counts as an image; an `image_url` given as an object is kept
        // raw below.
        if (type == "input_image" && part["image_url"].get_string().get(url) == simdjson::SUCCESS) {
            ContentPart p;
            p.type = ContentPart::Type::ImageUrl;
            p.image_url.url = std::string(url);
            return p;
        }
    }
    ContentPart p;
    p.type = ContentPart::Type::Other;
    p.raw.text = simdjson::minify(part);
    return p;
}

}  // namespace

std::optional<ChatMessage> responses_last_user_message(std::string_view body) {
    // Shared by calls on this thread. Elements and views point into it, so text_part and
    // content_part copy what they keep before the function returns.
    thread_local simdjson::dom::parser parser;
    const ReleaseLargeBuffers release(parser);
    simdjson::dom::element doc;
    if (parser.parse(body.data(), body.size(), true).get(doc) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::element input;
    if (doc["input"].get(input) != simdjson::SUCCESS) return std::nullopt;

    ChatMessage message;
    message.role = MessageRole::User;
    std::vector<ContentPart> parts;
    if (std::string_view text; input.get_string().get(text) == simdjson::SUCCESS) {
        parts.push_back(text_part(text));
        message.content.value = std::move(parts);
        return message;
    }
    simdjson::dom::array items;
    if (input.get_array().get(items) != simdjson::SUCCESS) return std::nullopt;
    // Items without a role are tool calls, their outputs, reasoning and the like; a message
    // item may leave out its "type".
    std::optional<simdjson::dom::element> last;
    // Runs through the whole list because the last match wins. An item that is not an object fails
    // the role lookup and is skipped.
    for (simdjson::dom::element item : items) {
        std::string_view role;
        std::string_view type = "message";
        if (item["role"].get_string().get(role) != simdjson::SUCCESS || role != "user") continue;
        // Separates a missing type, which keeps the default "message", from one that is present
        // but not a string, which rules the item out.
        if (item["type"].error() == simdjson::SUCCESS &&
            item["type"].get_string().get(type) != simdjson::SUCCESS)
            continue;
        if (type == "message") last = item;
    }
    if (!last) return std::nullopt;
    simdjson::dom::element content;
    // A last user item without usable content ends the search; an earlier user item is not tried
    // in its place.
    if ((*last)["content"].get(content) != simdjson::SUCCESS) return std::nullopt;
    if (std::string_view text; content.get_string().get(text) == simdjson::SUCCESS) {
        parts.push_back(text_part(text));
    } else if (simdjson::dom::array list; content.get_array().get(list) == simdjson::SUCCESS) {
        for (simdjson::dom::element part : list) parts.push_back(content_part(part));
    } else {
        return std::nullopt;
    }
    message.content.value = std::move(parts);
    return message;
}

std::uint64_t local_allowance(const Config& config) {
    std::uint64_t allowance = 0;
    // A budget of 1000 tokens gives 2000 bytes. A product too large for 64 bits becomes the
    // largest value, where wrapping around would turn a huge budget into a small one.
    if (__builtin_mul_overflow(local_budget(config), kBytesPerToken, &allowance)) allowance = UINT64_MAX;
    return allowance;
}

ResponsesPlan plan_whole_body(const Config& config, std::optional<ChatMessage> user,
                              std::uint64_t body_bytes) {
    ResponsesPlan plan;
    if (!user) return plan;
    const std::array<ChatMessage, 1> messages{std::move(*user)};
    // Stored before eligibility is checked, so the caller can log the intent even when the request
    // stays remote.
    plan.classification = FastClassifier::classify_fast(messages);
    if (!fast_local_eligible(config, *plan.classification)) return plan;
    plan.allowance = local_allowance(config);
    // The limit is inclusive: with an allowance of 2000, a body of 2000 bytes stays local and one
    // of 2001 does not.
    if (body_bytes > plan.allowance) {
        plan.over_local_budget = true;
        return plan;
    }
    plan.fast_local = true;
    return plan;
}

ResponsesPlan plan_responses(const Config& config, std::string_view body) {
    return plan_whole_body(config, responses_last_user_message(body), body.size());
}

namespace {

// Scans JSON text that simdjson has already accepted; each step moves `i` past one token.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    void skip_space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // Leading space is skipped even when the character does not match, but the character itself
    // stays unread. A caller can thus try ',' and then '}' at the same place.
    bool eat(char c) {
        skip_space();
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    }
    // A string token, quotes included; false when there is none here.
    bool string(std::string_view& raw) {
        skip_space();
        if (i >= s.size() || s[i] != '"') return false;
        const std::size_t start = i++;
        while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
        // A backslash moves two bytes at once, so an escaped quote does not end the string; on
        // cut-off text that step can pass the end, hence >= and not ==.
        if (i >= s.size()) return false;
        ++i;
        raw = s.substr(start, i - start);
        return true;
    }
    // Any value: a string, or everything up to the comma or bracket that ends it at this depth.
    bool value() {
        skip_space();
        if (std::string_view raw; i < s.size() && s[i] == '"') return string(raw);
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            // Strings are stepped over whole, since a bracket or comma inside one must not change
            // the depth.
            if (c == '"') {
                std::string_view raw;
                if (!string(raw)) return false;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                // This bracket closes the enclosing object, not the value, and is left for the
                // caller to eat, as is the comma below. In [1,2],"b" the first comma is passed at
                // depth 1 and the scan stops at the second, at depth 0.
                if (depth == 0) return true;
                --depth;
            }
            if (c == ',' && depth == 0) return true;
            ++i;
        }
        return depth == 0;
    }
};

}  // namespace

std::optional<std::string> with_model(std::string_view body, std::string_view model) {
    Scanner sc{body};
    if (!sc.eat('{')) return std::nullopt;
    std::string out;
    // Index of the first byte of `body` not yet carried over to `out`.
    std::size_t copied = 0;
    bool found = false;
    if (sc.eat('}')) return std::nullopt;
    do {
        std::string_view key;
        if (!sc.string(key) || !sc.eat(':')) return std::nullopt;
        // Skipped before `start` is taken, so space between the colon and the value is copied as
        // it was.
        sc.skip_space();
        const std::size_t start = sc.i;
        std::string_view value;
        const bool is_string = sc.i < body.size() && body[sc.i] == '"';
        if (is_string ? !sc.string(value) : !sc.value()) return std::nullopt;
        // A duplicated key is replaced wherever it occurs: a reader may take either.
        if (key == R"("model")") {
            if (!is_string) return std::nullopt;
            // For {"model":"a","n":1} the value starts at 9 and ends before 12: bytes 0 to 8 are
            // copied, the new model is written with its quotes, and `copied` becomes 12. The tail
            // from there is appended after the loop.
            out.append(body.substr(copied, start - copied));
            json::append_string(out, model);
            copied = sc.i;
            found = true;
        }
    } while (sc.eat(','));
    if (!sc.eat('}') || !found) return std::nullopt;
    out.append(body.substr(copied));
    return out;
}

}  // namespace tollmark
