#include "answer/usage.hpp"

#include <simdjson.h>

#include <algorithm>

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

// The part of the prompt read from the cache, as the details object of a usage object states it.
std::uint64_t cached_of(simdjson::dom::element details) {
    simdjson::dom::object d;
    if (details.get_object().get(d) != simdjson::SUCCESS) return 0;
    auto v = last_member(d, "cached_tokens");
    return v ? non_negative_integer(*v).value_or(0) : 0;
}

// A server that reports more cache tokens than prompt tokens is believed for the prompt: the
// cache counts are cut to fit inside it, so that a price per part never goes negative.
void fit_cache_counts(Usage& u) {
    u.cached_tokens = std::min(u.cached_tokens, u.prompt_tokens);
    u.cache_write_tokens = std::min(u.cache_write_tokens, u.prompt_tokens - u.cached_tokens);
}

// Reads the two counts of a usage object, each under the first of its names that is present,
// and the cache reads of its details object.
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
        } else if (field.key == "prompt_tokens_details" || field.key == "input_tokens_details") {
            out.usage.cached_tokens = cached_of(field.value);
        }
    }
    fit_cache_counts(out.usage);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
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

std::optional<MessagesCounts> read_messages_counts(std::string_view text) {
    ReleaseIfLarge release;
    simdjson::dom::element doc;
    if (parser().parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    MessagesCounts out;
    simdjson::dom::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) return out;
    auto usage = last_member(root, "usage");
    if (!usage || usage->is_null()) {
        simdjson::dom::object message;
        if (auto m = last_member(root, "message"); m && m->get_object().get(message) == simdjson::SUCCESS) {
            usage = last_member(message, "usage");
        }
    }
    simdjson::dom::object u;
    if (!usage || usage->get_object().get(u) != simdjson::SUCCESS) return out;
    // A repeated key reads as its last occurrence; one that is not a count clears it.
    for (auto field : u) {
        std::optional<std::uint64_t>* slot = nullptr;
        if (field.key == "input_tokens") {
            slot = &out.input_tokens;
        } else if (field.key == "output_tokens") {
            slot = &out.output_tokens;
        } else if (field.key == "cache_creation_input_tokens") {
            slot = &out.cache_creation_input_tokens;
        } else if (field.key == "cache_read_input_tokens") {
            slot = &out.cache_read_input_tokens;
        }
        if (slot) *slot = non_negative_integer(field.value);
    }
    return out;
}

StrictUsage messages_usage(const MessagesCounts& c) {
    StrictUsage out;
    out.prompt_ok = c.input_tokens.has_value();
    out.completion_ok = c.output_tokens.has_value();
    Usage& u = out.usage;
    u.cached_tokens = c.cache_read_input_tokens.value_or(0);
    u.cache_write_tokens = c.cache_creation_input_tokens.value_or(0);
    u.prompt_tokens =
        saturating_add(saturating_add(c.input_tokens.value_or(0), u.cached_tokens), u.cache_write_tokens);
    u.completion_tokens = c.output_tokens.value_or(0);
    fit_cache_counts(u);  // only when the sum saturated
    return out;
}

std::optional<StrictUsage> read_messages_usage(std::string_view text) {
    auto counts = read_messages_counts(text);
    if (!counts) return std::nullopt;
    return messages_usage(*counts);
}

std::optional<Usage> read_usage(std::string_view body) {
    auto s = read_usage_strict(body);
    if (!s) return std::nullopt;
    return s->usage;
}

}  // namespace tollmark
