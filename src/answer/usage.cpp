#include "answer/usage.hpp"

#include <simdjson.h>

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

}  // namespace tollmark
