// The YAML tree mapped onto the Config records, one reader per key, and the validation of the
// result.
#include "config/records.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace tollmark::config_detail {
namespace {

// ---------------------------------------------------------------------------------------------
// Mapping the tree onto the records

using Reader = std::function<Status(const YamlNode&, const std::string&)>;

// Ties a key to the reader that stores its value. The reader refers to a member of some record, so
// a list of fields must not outlive the record it was built for.
struct Field {
    std::string_view name;
    Reader read;
    bool required = false;
};

// The root has an empty path, so "server" stays "server", and its key becomes "server.bind".
std::string join(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

std::unexpected<std::string> type_error(const YamlNode& n, const std::string& path,
                                        std::string_view expected) {
    return std::unexpected(
        fmt::format("{}invalid type: {}, expected {} {}", prefix(path), describe(n), expected, where(n.pos)));
}

// Reads the known keys of a mapping in document order (so the first bad value in the file is
// the one reported), skips the others, then checks the required keys in the given order.
Status read_fields(const YamlNode& map, const std::string& path, std::span<const Field> fields) {
    // `seen` records that a key is present, not that its value is useful: a required list with a
    // null value satisfies the check and ends up empty.
    std::vector<bool> seen(fields.size(), false);
    // Children alternate between key and value, so the value of the key at i is at i + 1. Writing
    // the bound as i + 1 < size avoids an unsigned underflow on an empty mapping.
    for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
        const YamlNode& key = *map.children[i];
        // A key that is itself a list or mapping cannot name a field and is skipped like an
        // unknown one.
        if (key.kind != YamlNode::Kind::Scalar) continue;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (key.text != fields[f].name) continue;
            seen[f] = true;
            // The first failure ends the reading, so a bad value is reported ahead of a missing
            // required key.
            if (auto st = fields[f].read(*map.children[i + 1], join(path, fields[f].name)); !st) return st;
            break;
        }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].required && !seen[f]) {
            return std::unexpected(
                fmt::format("{}missing field `{}` {}", prefix(path), fields[f].name, where(map.pos)));
        }
    }
    return {};
}

bool env_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Digits are allowed only after the first character: "A1" is a name, "1A" is not.
bool env_name_char(char c) { return env_name_start(c) || (c >= '0' && c <= '9'); }

// A string value with its "${NAME}" references replaced by the environment's values, so that
// keys can stay out of the file; "$${" is a literal "${", any other "$" is itself. An unset
// variable or a malformed reference is an error that names the variable and the key: the
// value, set or not, never appears in it.
Status expand_env(const YamlNode& n, const std::string& path, std::string& out) {
    // Only read_string calls this, so references work in text values; the readers for numbers,
    // booleans and fixed words look at the text as written.
    const std::string_view text = n.text;
    if (text.find('$') == std::string_view::npos) {
        out = n.text;
        return {};
    }
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Must come before the "${" test. In "$${HOME}" this writes "${" and skips three bytes,
        // and the rest is copied, giving "${HOME}". Without it, the first "$" would be copied and
        // the remaining reference expanded.
        if (text.compare(i, 3, "$${") == 0) {
            result += "${";
            i += 3;
            continue;
        }
        if (text.compare(i, 2, "${") != 0) {
            // Reached for ordinary characters and for a "$" that starts no reference, as in
            // "US$5".
            result += text[i++];
            continue;
        }
        // Without a closing brace the name is left empty, which the next test reports as
        // malformed. So "${A", "${}" and "${A-B}" all end in the same error.
        const std::size_t close = text.find('}', i + 2);
        const std::string_view name =
            close == std::string_view::npos ? std::string_view{} : text.substr(i + 2, close - i - 2);
        // The emptiness test comes first because front() on an empty view is undefined.
        if (name.empty() || !env_name_start(name.front()) ||
            !std::all_of(name.begin(), name.end(), env_name_char)) {
            return std::unexpected(fmt::format(
                "{}malformed environment reference: write ${{NAME}} with a name of letters, digits and "
                "'_' (or $${{ for a literal ${{) {}",
                prefix(path), where(n.pos)));
        }
        // The name is a view into the middle of the text and has no terminating NUL, so getenv
        // needs a copy.
        const char* value = std::getenv(std::string(name).c_str());
        // Only an unset variable is an error; one set to nothing adds nothing to the result.
        if (value == nullptr) {
            return std::unexpected(
                fmt::format("{}environment variable `{}` is not set {}", prefix(path), name, where(n.pos)));
        }
        // The value is appended and not scanned again, so a "${" inside it stays as it is.
        result += value;
        i = close + 1;
    }
    // `out` is written only once the whole text has expanded, so an error leaves it untouched.
    out = std::move(result);
    return {};
}

// The type is decided on the text as written and expansion follows, so a variable that holds 8080
// still gives text. A scalar that resolves to a number, a boolean or null is refused.
Status read_string(const YamlNode& n, const std::string& path, std::string& out) {
    if (n.kind != YamlNode::Kind::Scalar || resolve(n).type != Scalar::Type::String)
        return type_error(n, path, "text");
    return expand_env(n, path, out);
}

// Like the other factories below, this returns a reader that keeps a reference to `out` and writes
// it when run, so `out` must still exist then.
Reader text(std::string& out) {
    return [&out](const YamlNode& n, const std::string& path) { return read_string(n, path, out); };
}

// Null unsets the value, while empty text is a set value. header_token and validate treat the two
// differently.
Reader optional_text(std::optional<std::string>& out) {
    return [&out](const YamlNode& n, const std::string& path) -> Status {
        if (resolve(n).type == Scalar::Type::Null) {
            out.reset();
            return {};
        }
        // Read into a local first, so a failure leaves `out` as it was.
        std::string v;
        if (auto st = read_string(n, path, v); !st) return st;
        out = std::move(v);
        return {};
    };
}

// A list in the file replaces what `out` held and is not added to it; null empties it. A single
// text is not taken as a list of one.
Status read_string_list(const YamlNode& n, const std::string& path, std::vector<std::string>& out) {
    if (n.kind == YamlNode::Kind::Null) {
        out.clear();
        return {};
    }
    if (n.kind != YamlNode::Kind::Sequence) return type_error(n, path, "a list of text");
    std::vector<std::string> items(n.children.size());
    for (std::size_t i = 0; i < n.children.size(); ++i) {
        // The index goes into the path, so an error names the item, as in
        // "server.allowed_hosts[2]".
        if (auto st = read_string(*n.children[i], fmt::format("{}[{}]", path, i), items[i]); !st) return st;
    }
    out = std::move(items);
    return {};
}

Reader text_list(std::vector<std::string>& out) {
    return [&out](const YamlNode& n, const std::string& path) { return read_string_list(n, path, out); };
}

// Keeps two cases apart that read_string_list alone would merge: null leaves the option unset,
// while an empty list sets it to a list without items.
Reader optional_text_list(std::optional<std::vector<std::string>>& out) {
    return [&out](const YamlNode& n, const std::string& path) -> Status {
        if (n.kind == YamlNode::Kind::Null) {
            out.reset();
            return {};
        }
        std::vector<std::string> v;
        if (auto st = read_string_list(n, path, v); !st) return st;
        out = std::move(v);
        return {};
    };
}

// Only a scalar that resolves to a boolean is accepted; numbers and other text are type errors.
Reader boolean(bool& out) {
    return [&out](const YamlNode& n, const std::string& path) -> Status {
        const Scalar s = resolve(n);
        if (n.kind != YamlNode::Kind::Scalar || s.type != Scalar::Type::Bool)
            return type_error(n, path, "bool");
        out = s.boolean;
        return {};
    };
}

// Reads an integer that must fit T. `type_name` is used only in the messages and must match T by
// hand, as nothing ties the two together.
template <typename T>
Reader unsigned_int(T& out, std::string_view type_name) {
    return [&out, type_name](const YamlNode& n, const std::string& path) -> Status {
        const Scalar s = resolve(n);
        if (n.kind != YamlNode::Kind::Scalar || s.type != Scalar::Type::Int)
            return type_error(n, path, type_name);
        // Refuses what T cannot hold instead of letting it wrap: with an 8-bit T, 255 passes, but
        // 300 would become 44. A negative zero passes because its magnitude is 0.
        if ((s.negative && s.magnitude != 0) || s.too_big || s.magnitude > std::numeric_limits<T>::max()) {
            std::string_view shown = n.text;
            // The literal can have any number of digits, so the message shows at most 40
            // characters of it.
            const bool cut = shown.size() > 40;
            return std::unexpected(fmt::format("{}invalid value: integer `{}{}`, expected {} {}",
                                               prefix(path), shown.substr(0, 40), cut ? "..." : "", type_name,
                                               where(n.pos)));
        }
        // The range check above makes this cast lossless.
        out = static_cast<T>(s.magnitude);
        return {};
    };
}

// An unsigned integer, or null for "not set".
template <typename T>
Reader optional_unsigned_int(std::optional<T>& out, std::string_view type_name) {
    return [&out, type_name](const YamlNode& n, const std::string& path) -> Status {
        // Null arrives in two forms: as a node of kind Null, or as a scalar that resolves to null.
        // Both mean "not set".
        if (n.kind == YamlNode::Kind::Null ||
            (n.kind == YamlNode::Kind::Scalar && resolve(n).type == Scalar::Type::Null)) {
            out.reset();
            return {};
        }
        T value{};
        // Builds a reader for the local `value` and runs it at once, so the range checks and
        // messages are the same as for a plain integer.
        if (auto st = unsigned_int(value, type_name)(n, path); !st) return st;
        out = value;
        return {};
    };
}

float to_f32(double d) {
    // Beyond the largest float (plus half an ulp, which still rounds down) is infinity.
    constexpr double kLimit = 0x1.ffffffp127;
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    // The limit lies halfway between the largest float and 2^128. A tie rounds to even, which here
    // is infinity, so the limit itself belongs on this side.
    if (d >= kLimit) return std::numeric_limits<float>::infinity();
    if (d <= -kLimit) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

Reader f32(float& out) {
    return [&out](const YamlNode& n, const std::string& path) -> Status {
        const Scalar s = resolve(n);
        // Integers are accepted too, so a temperature may be written as 1 instead of 1.0.
        if (n.kind != YamlNode::Kind::Scalar ||
            (s.type != Scalar::Type::Int && s.type != Scalar::Type::Float))
            return type_error(n, path, "f32");
        out = to_f32(s.number);
        return {};
    };
}

// Checks only that the value is a number. Limits on its size and decimals are left to budget_limit
// and price_problem.
Reader f64(double& out) {
    return [&out](const YamlNode& n, const std::string& path) -> Status {
        const Scalar s = resolve(n);
        if (n.kind != YamlNode::Kind::Scalar ||
            (s.type != Scalar::Type::Int && s.type != Scalar::Type::Float))
            return type_error(n, path, "a number");
        out = s.number;
        return {};
    };
}

// A number, or null for "not set".
Reader optional_f64(std::optional<double>& out) {
    return [&out](const YamlNode& n, const std::string& path) -> Status {
        // Unset and 0 are different prices: validate_pricing skips an unset one and checks a 0
        // like any other.
        if (n.kind == YamlNode::Kind::Null ||
            (n.kind == YamlNode::Kind::Scalar && resolve(n).type == Scalar::Type::Null)) {
            out.reset();
            return {};
        }
        double value = 0;
        if (auto st = f64(value)(n, path); !st) return st;
        out = value;
        return {};
    };
}

// A present section starts from its record's defaults, whatever Config's own default for the
// section is; a null value (the key with nothing after it) counts as an empty mapping.
template <typename T, typename FieldsOf>
Reader section(T& out, FieldsOf fields_of) {
    // `fields_of` is called when the reader runs, because the fields must refer to the fresh local
    // `value` and not to `out`.
    return [&out, fields_of](const YamlNode& n, const std::string& path) -> Status {
        // Keys the section leaves out keep T's defaults, not what `out` held before.
        T value{};
        if (n.kind == YamlNode::Kind::Mapping) {
            const std::vector<Field> fields = fields_of(value);
            if (auto st = read_fields(n, path, fields); !st) return st;
        } else if (n.kind != YamlNode::Kind::Null) {
            return type_error(n, path, "a mapping");
        }
        // Reached only when every key was read, so a failing section leaves `out` unchanged.
        out = std::move(value);
        return {};
    };
}

template <typename T, typename FieldsOf>
Reader table(std::vector<T>& out, FieldsOf fields_of) {
    // The list counterpart of section: one record per item, each starting from T's defaults. Null
    // empties the list.
    return [&out, fields_of](const YamlNode& n, const std::string& path) -> Status {
        if (n.kind == YamlNode::Kind::Null) {
            out.clear();
            return {};
        }
        if (n.kind != YamlNode::Kind::Sequence) return type_error(n, path, "a list of mappings");
        // Sized once, before any reader is bound, so the references into items[i] stay valid.
        // Record i comes from child i, which check_budgets relies on.
        std::vector<T> items(n.children.size());
        for (std::size_t i = 0; i < n.children.size(); ++i) {
            const YamlNode& item = *n.children[i];
            const std::string item_path = fmt::format("{}[{}]", path, i);
            // Unlike a section, an item must be a real mapping; a null item is an error.
            if (item.kind != YamlNode::Kind::Mapping) return type_error(item, item_path, "a mapping");
            const std::vector<Field> fields = fields_of(items[i]);
            if (auto st = read_fields(item, item_path, fields); !st) return st;
        }
        out = std::move(items);
        return {};
    };
}

// A key missing from these lists is skipped by read_fields without an error, so a new member has
// no effect on loading until it is listed here. section_key_names picks it up from the same list.
std::vector<Field> server_fields(ServerConfig& s) {
    return {
        {"bind", text(s.bind)},
        {"upstream_url", text(s.upstream_url)},
        {"upstream_timeout_secs", unsigned_int(s.upstream_timeout_secs, "u64")},
        {"stream_idle_timeout_secs", unsigned_int(s.stream_idle_timeout_secs, "u64")},
        {"shutdown_grace_secs", unsigned_int(s.shutdown_grace_secs, "u64")},
        {"sanitize_tools", boolean(s.sanitize_tools)},
        {"cors_allowed_origins", optional_text_list(s.cors_allowed_origins)},
        {"allowed_hosts", optional_text_list(s.allowed_hosts)},
        {"max_answer_bytes", unsigned_int(s.max_answer_bytes, "u64")},
        {"max_connections", optional_unsigned_int(s.max_connections, "u64")},
    };
}

// The two optional endpoints may be null. validate checks them as http or https URLs only when
// they are set, while `endpoint` must not be empty.
std::vector<Field> llm_fields(LlmConfig& l) {
    return {
        {"endpoint", text(l.endpoint)},
        {"responses_endpoint", optional_text(l.responses_endpoint)},
        {"messages_endpoint", optional_text(l.messages_endpoint)},
        {"model", text(l.model)},
        {"max_context", unsigned_int(l.max_context, "u64")},
        {"temperature", f32(l.temperature)},
        {"top_p", f32(l.top_p)},
        {"top_k", unsigned_int(l.top_k, "u32")},
        {"repeat_penalty", f32(l.repeat_penalty)},
        {"timeout_secs", unsigned_int(l.timeout_secs, "u64")},
    };
}

// The three intent lists each replace their default when present. The range 0.0 to 1.0 of
// confidence_threshold is checked later, in validate.
std::vector<Field> routing_fields(RoutingConfig& r) {
    return {
        {"local_only_intents", text_list(r.local_only_intents)},
        {"remote_only_intents", text_list(r.remote_only_intents)},
        {"fast_local_intents", text_list(r.fast_local_intents)},
        {"confidence_threshold", f32(r.confidence_threshold)},
        {"uncertain_fallback_to_remote", boolean(r.uncertain_fallback_to_remote)},
    };
}

// The three limits are plain counts, and neither this list nor validate refuses a 0 for them.
std::vector<Field> text_compression_fields(TextCompressionConfig& t) {
    return {
        {"max_files_in_listing", unsigned_int(t.max_files_in_listing, "u64")},
        {"max_lines_per_file", unsigned_int(t.max_lines_per_file, "u64")},
        {"max_diff_hunks", unsigned_int(t.max_diff_hunks, "u64")},
        {"include_file_sizes", boolean(t.include_file_sizes)},
        {"include_timestamps", boolean(t.include_timestamps)},
    };
}

// jpeg_quality is checked in two steps: a value such as 300 fails here because it does not fit the
// integer type, while 0 and 101 fit and are refused by validate.
std::vector<Field> image_pipeline_fields(ImagePipelineConfig& i) {
    return {
        {"enabled", boolean(i.enabled)},
        {"max_dimension", unsigned_int(i.max_dimension, "u32")},
        {"jpeg_quality", unsigned_int(i.jpeg_quality, "u8")},
        {"strip_metadata", boolean(i.strip_metadata)},
        {"ocr_engine", text(i.ocr_engine)},
        {"ocr_fallback_threshold", f32(i.ocr_fallback_threshold)},
        {"vision_caption_max_tokens", unsigned_int(i.vision_caption_max_tokens, "u32")},
        {"drop_decorative", boolean(i.drop_decorative)},
        {"allowed_extensions", text_list(i.allowed_extensions)},
        {"ignored_directories", text_list(i.ignored_directories)},
    };
}

// Both command lists are taken whole: a list in the file replaces the default, so any default
// entry that should remain has to be written out again.
std::vector<Field> tool_execution_fields(ToolExecutionConfig& t) {
    return {
        {"enabled", boolean(t.enabled)},
        {"allowed_commands", text_list(t.allowed_commands)},
        {"command_timeout_sec", unsigned_int(t.command_timeout_sec, "u64")},
        {"max_output_bytes", unsigned_int(t.max_output_bytes, "u64")},
        {"require_confirmation_for", text_list(t.require_confirmation_for)},
    };
}

// cache_dir goes through expand_env, so "${HOME}/cache" works; a leading "~" is not expanded here.
std::vector<Field> cache_fields(CacheConfig& c) {
    return {
        {"enabled", boolean(c.enabled)},
        {"ttl_minutes", unsigned_int(c.ttl_minutes, "u64")},
        {"similarity_threshold", f32(c.similarity_threshold)},
        {"image_hash_cache", boolean(c.image_hash_cache)},
        {"cache_dir", text(c.cache_dir)},
    };
}

// `level` and `format` are taken as any text; neither this reader nor validate compares them with
// a list of words. A null `file` leaves it unset.
std::vector<Field> logging_fields(LoggingConfig& l) {
    return {
        {"level", text(l.level)},
        {"format", text(l.format)},
        {"file", optional_text(l.file)},
        {"include_request_id", boolean(l.include_request_id)},
    };
}

// `usage.ledger`: a path, or a boolean (false turns the ledger off; true keeps the default
// place).
Reader ledger_setting(UsageConfig& u) {
    // One key sets two members: false gives disabled without a path, true or null gives enabled
    // without a path, and text gives enabled with that path. Each branch writes both, so no
    // earlier value survives.
    return [&u](const YamlNode& n, const std::string& path) -> Status {
        const Scalar s = resolve(n);
        if (n.kind == YamlNode::Kind::Scalar && s.type == Scalar::Type::Bool) {
            u.ledger_enabled = s.boolean;
            u.ledger.reset();
            return {};
        }
        if (n.kind == YamlNode::Kind::Null ||
            (n.kind == YamlNode::Kind::Scalar && s.type == Scalar::Type::Null)) {
            u.ledger_enabled = true;
            u.ledger.reset();
            return {};
        }
        // Numbers, lists and mappings are refused here, with a message that also mentions false,
        // which read_string's own message would not.
        if (n.kind != YamlNode::Kind::Scalar || s.type != Scalar::Type::String)
            return type_error(n, path, "a file path or false");
        std::string v;
        if (auto st = read_string(n, path, v); !st) return st;
        // Set only after the path was read, so an unset variable in it changes neither member. An
        // empty path passes here and is refused by validate.
        u.ledger_enabled = true;
        u.ledger = std::move(v);
        return {};
    };
}

// The ledger reader takes the whole record because it writes two of its members; the others take a
// single member.
std::vector<Field> usage_fields(UsageConfig& u) {
    return {
        {"ledger", ledger_setting(u)},
        {"retention_days", unsigned_int(u.retention_days, "u64")},
    };
}

// A text value cut for an error message: the first 40 bytes.
std::string shown(std::string_view text) {
    return text.size() > 40 ? std::string(text.substr(0, 40)) + "..." : std::string(text);
}

// `api`: one of the protocol names; null keeps the default.
Reader upstream_api(UpstreamApi& out) {
    return [&out](const YamlNode& n, const std::string& path) -> Status {
        if (n.kind == YamlNode::Kind::Null ||
            (n.kind == YamlNode::Kind::Scalar && resolve(n).type == Scalar::Type::Null)) {
            out = UpstreamApi::OpenAi;
            return {};
        }
        std::string name;
        if (auto st = read_string(n, path, name); !st) return st;
        // Compares with upstream_api_name, so the spelling is kept in one place. The comparison is
        // case-sensitive. A new protocol has to be added to this list and to the message below.
        for (UpstreamApi api : {UpstreamApi::OpenAi, UpstreamApi::Anthropic}) {
            if (name == upstream_api_name(api)) {
                out = api;
                return {};
            }
        }
        // Shown as written: a ${NAME} reference is not expanded into the message.
        return std::unexpected(fmt::format("{}unknown variant `{}`, expected `openai` or `anthropic` {}",
                                           prefix(path), shown(n.text), where(n.pos)));
    };
}

// A header value tollmark sends as it is written: visible ASCII, no spaces, at most 64 bytes.
Reader header_token(std::optional<std::string>& out) {
    return [&out](const YamlNode& n, const std::string& path) -> Status {
        std::optional<std::string> value;
        // Runs the optional text reader into a local first, so the check below sees the value
        // after expansion, as it would be sent.
        if (auto st = optional_text(value)(n, path); !st) return st;
        if (value) {
            // Excludes space, DEL and control characters, so no line break can get into the
            // header. Bytes from 0x80 up fail whether char is signed or unsigned.
            const bool visible = std::ranges::all_of(*value, [](char c) { return c > 0x20 && c < 0x7F; });
            // Null is accepted as "not set", but a value that is present and empty is not. The
            // message leaves the value out, as it may come from the environment.
            if (value->empty() || value->size() > 64 || !visible) {
                return std::unexpected(
                    fmt::format("{}invalid value: expected 1 to 64 visible ASCII characters without spaces, "
                                "such as 2023-06-01 {}",
                                prefix(path), where(n.pos)));
            }
        }
        out = std::move(value);
        return {};
    };
}

// Required keys are listed first, in the order in which a missing one is reported.
std::vector<Field> upstream_fields(UpstreamConfig& u) {
    // `url` is only required to be present here; validate refuses an empty one. A null `api_key`
    // or `user_agent` leaves that member unset.
    return {
        {"name", text(u.name), true},
        {"url", text(u.url), true},
        {"api_key", optional_text(u.api_key)},
        {"user_agent", optional_text(u.user_agent)},
        {"models", text_list(u.models)},
        {"api", upstream_api(u.api)},
        {"anthropic_version", header_token(u.anthropic_version)},
    };
}

// `chain` must be present but may be empty. Its entries are compared with the upstream names in
// validate, once every section has been read.
std::vector<Field> profile_fields(ApiKeyProfile& p) {
    return {
        {"name", text(p.name), true},
        {"key", text(p.key), true},
        {"chain", text_list(p.chain), true},
    };
}

// `input` and `output` must be numbers, while the two cache prices may be null or left out.
// Ranges, decimals and the upstream name are checked in validate_pricing.
std::vector<Field> pricing_fields(PricingEntry& p) {
    return {
        {"model", text(p.model), true},
        {"input", f64(p.input), true},
        {"output", f64(p.output), true},
        {"upstream", optional_text(p.upstream)},
        {"cached_input", optional_f64(p.cached_input)},
        {"cache_write", optional_f64(p.cache_write)},
    };
}

// One of a few words, as an enumeration value.
template <typename E>
Reader word(E& out, std::vector<std::pair<std::string_view, E>> words, std::string_view expected) {
    // The list of words is moved into the reader, which may run after this call has ended. The
    // names in it are only views, so callers must pass string literals or other text that lives as
    // long.
    return [&out, words = std::move(words), expected](const YamlNode& n, const std::string& path) -> Status {
        if (n.kind != YamlNode::Kind::Scalar || resolve(n).type != Scalar::Type::String)
            return type_error(n, path, expected);
        for (const auto& [name, value] : words) {
            // Compares the text as written, case included and without expanding references.
            if (n.text == name) {
                out = value;
                return {};
            }
        }
        std::string shown = n.text.substr(0, 40);
        return std::unexpected(fmt::format("{}invalid value: `{}{}`, expected {} {}", prefix(path), shown,
                                           n.text.size() > 40 ? "..." : "", expected, where(n.pos)));
    };
}

// A budget's limit: dollars above 0, a whole number of millionths (so that it is exact in
// pico-dollars), and at most kMaxBudgetUsd.
Reader budget_limit(double& out) {
    return [&out](const YamlNode& n, const std::string& path) -> Status {
        double v = 0;
        if (auto st = f64(v)(n, path); !st) return st;
        // Turns "at most six decimals" into a test for a whole number: 12.345678 gives 12345678,
        // while 1.2345678 gives 1234567.8 and is refused.
        const double millionths = v * 1e6;
        // Written as !(v > 0) so that NaN is refused along with 0 and negative amounts; infinity
        // fails the upper limit. The tolerance of 1e-3 absorbs the rounding of decimal fractions
        // in a double.
        if (!(v > 0) || v > kMaxBudgetUsd || std::fabs(millionths - std::nearbyint(millionths)) > 1e-3) {
            return std::unexpected(fmt::format(
                "{}invalid value: {}, expected US dollars above 0 and at most {}, with at most six decimal "
                "places {}",
                prefix(path), n.text.substr(0, 40), kMaxBudgetUsd, where(n.pos)));
        }
        out = v;
        return {};
    };
}

// `action` may be left out and then keeps the default of BudgetConfig. Without `profile` the
// budget counts for all requests.
std::vector<Field> budget_fields(BudgetConfig& b) {
    return {
        {"limit_usd", budget_limit(b.limit_usd), true},
        {"period",
         word(b.period, {{"day", BudgetPeriod::Day}, {"month", BudgetPeriod::Month}}, "day or month"), true},
        {"profile", optional_text(b.profile)},
        {"action", word(b.action, {{"refuse", BudgetAction::Refuse}, {"local", BudgetAction::Local}},
                        "refuse or local")},
    };
}

// The value of `key` in a mapping node, or null.
const YamlNode* value_of(const YamlNode& map, std::string_view key) {
    // Walks the pairs as read_fields does and returns the first match. The tree still owns the
    // returned node.
    for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
        const YamlNode& k = *map.children[i];
        if (k.kind == YamlNode::Kind::Scalar && k.text == key) return map.children[i + 1].get();
    }
    return nullptr;
}

// Checks across sections that point at a line of the file: a budget's profile must be one of
// the api_key_profiles (a misspelt name would leave that profile without a limit), and no
// profile (or the whole) has two budgets for one period (which one holds would be a guess).
Status check_budgets(const YamlNode& root, const Config& c) {
    // The records hold no positions, so the tree is consulted again for the lines in the messages.
    // This works because table made budgets[i] from child i of this list.
    const YamlNode* list = value_of(root, "budgets");
    for (std::size_t i = 0; list && i < c.budgets.size() && i < list->children.size(); ++i) {
        const BudgetConfig& b = c.budgets[i];
        const YamlNode& item = *list->children[i];
        const std::string at = fmt::format("budgets[{}]", i);
        if (b.profile) {
            // Compares the names as loaded, after references in either of them have been expanded.
            const bool known = std::ranges::any_of(
                c.api_key_profiles, [&](const ApiKeyProfile& p) { return p.name == *b.profile; });
            if (!known) {
                // Points at the profile's value, or at the whole item if that key is not found.
                const YamlNode* n = value_of(item, "profile");
                return std::unexpected(fmt::format("{}.profile: no api_key_profiles entry is named '{}' {}",
                                                   at, *b.profile, where(n ? n->pos : item.pos)));
            }
        }
        for (std::size_t j = 0; j < i; ++j) {
            // Two unset profiles compare equal, so two daily budgets for all requests clash. A
            // daily and a monthly one for the same profile do not.
            if (c.budgets[j].profile != b.profile || c.budgets[j].period != b.period) continue;
            return std::unexpected(fmt::format(
                "{}: {} already sets a {} budget for {} {}", at, fmt::format("budgets[{}]", j),
                budget_period_name(b.period),
                b.profile ? fmt::format("profile '{}'", *b.profile) : "all requests", where(item.pos)));
        }
    }
    return {};
}

}  // namespace

// Builds the field lists over a scratch Config just to collect their names; no reader is run. The
// sections that are lists of records are left out.
std::vector<std::string> section_key_names() {
    Config c;
    std::vector<std::string> out;
    auto add = [&](std::string_view section, const std::vector<Field>& fields) {
        for (const auto& f : fields) out.push_back(fmt::format("{}.{}", section, f.name));
    };
    add("server", server_fields(c.server));
    add("llm", llm_fields(c.llm));
    add("routing", routing_fields(c.routing));
    add("text_compression", text_compression_fields(c.text_compression));
    add("image_pipeline", image_pipeline_fields(c.image_pipeline));
    add("tool_execution", tool_execution_fields(c.tool_execution));
    add("cache", cache_fields(c.cache));
    add("logging", logging_fields(c.logging));
    add("usage", usage_fields(c.usage));
    return out;
}

// Sections missing from the file leave their part of `c` as the caller passed it. On an error,
// sections read before it have already been stored, so `c` should then be dropped.
Status map_config(const YamlNode& root, Config& c) {
    if (root.kind != YamlNode::Kind::Mapping)
        return type_error(root, "", "a mapping of configuration sections");
    // The array size must equal the number of entries. A larger size would still compile and add a
    // field with an empty name and no reader to call.
    const std::array<Field, 13> fields{{
        {"server", section(c.server, server_fields)},
        {"llm", section(c.llm, llm_fields)},
        {"routing", section(c.routing, routing_fields)},
        {"text_compression", section(c.text_compression, text_compression_fields)},
        {"image_pipeline", section(c.image_pipeline, image_pipeline_fields)},
        {"tool_execution", section(c.tool_execution, tool_execution_fields)},
        {"cache", section(c.cache, cache_fields)},
        {"logging", section(c.logging, logging_fields)},
        {"usage", section(c.usage, usage_fields)},
        {"upstreams", table(c.upstreams, upstream_fields)},
        {"api_key_profiles", table(c.api_key_profiles, profile_fields)},
        {"pricing", table(c.pricing, pricing_fields)},
        {"budgets", table(c.budgets, budget_fields)},
    }};
    if (auto st = read_fields(root, "", fields); !st) return st;
    // Runs after all sections are read, because `budgets` may stand above `api_key_profiles` in
    // the file.
    return check_budgets(root, c);
}

// ---------------------------------------------------------------------------------------------
// Validation

namespace {

// Whether the user information of a URL ("user:password@") holds a character that ends it
// early for a URL parser: an unencoded '@', or a '/', '?' or '#' that cuts the authority short
// so that a later '@' no longer belongs to it. Such a URL reaches no server, and whatever shows
// it cannot tell its password from its host. Other URLs, however odd, are left to the client.
bool userinfo_breaks_url(std::string_view url) {
    const auto scheme = url.find("://");
    // Without a scheme there is no authority to look at, so the URL passes this check.
    if (scheme == std::string_view::npos) return false;
    const std::string_view rest = url.substr(scheme + 3);
    // The authority ends at the first '/', '?' or '#', or with the URL if there is none.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const auto at = authority.find('@');
    if (at != std::string_view::npos) return authority.find('@', at + 1) != std::string_view::npos;
    const auto later_at = rest.find('@', authority.size());
    // No '@' at all, so there is no user part that could be broken.
    if (later_at == std::string_view::npos) return false;
    // "us/er:pass@host": the user name was cut short, and the password reads as part of a path
    // that no path of an API holds, with a ':' ahead of an '@'.
    if (rest.substr(authority.size(), later_at - authority.size()).find(':') != std::string_view::npos)
        return true;
    // "user:pa/ss@host": the cut authority reads as a host with a port that is not a number.
    if (authority.starts_with('[')) return false;
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view port = authority.substr(colon + 1);
    return port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos;
}

// A price must be a whole number of millionths of a dollar per million tokens (one
// pico-dollar per token), so that costs are exact integers.
std::optional<ConfigError> price_problem(const std::string& key, double usd) {
    // NaN and infinity are refused first, since the comparisons and the rounding below need a
    // finite number. A price of 0 is allowed.
    if (!std::isfinite(usd) || usd < 0) {
        return ConfigError::validation(
            fmt::format("{} must be a price of 0 or more US dollars per million tokens, not {}", key, usd));
    }
    if (usd > kMaxPricePerMillionTokens) {
        return ConfigError::validation(
            fmt::format("{} must be at most {} US dollars per million tokens, not {}", key,
                        kMaxPricePerMillionTokens, usd));
    }
    // A price of 2.5 gives 2500000 and passes; 0.0000015 gives 1.5, which is half a unit away from
    // a whole number, and is refused.
    const double millionths = usd * 1e6;
    // Far above the rounding error of any price up to the limit, far below one millionth.
    if (std::fabs(millionths - std::nearbyint(millionths)) > 1e-5) {
        return ConfigError::validation(fmt::format("{}: {} has more than six decimal places", key, usd));
    }
    return std::nullopt;
}

std::optional<ConfigError> validate_pricing(const Config& c) {
    // The set holds views into the names in `c`, which stays unchanged during the call.
    std::unordered_set<std::string_view> upstreams;
    for (const UpstreamConfig& u : c.upstreams) upstreams.insert(u.name);
    for (std::size_t i = 0; i < c.pricing.size(); ++i) {
        const PricingEntry& p = c.pricing[i];
        const std::string at = fmt::format("pricing[{}]", i);
        if (auto problem = model_pattern_problem(p.model))
            return ConfigError::validation(fmt::format("{}.model {}", at, *problem));
        // An entry without an upstream is allowed; one that names an upstream must match it
        // exactly.
        if (p.upstream && !upstreams.contains(*p.upstream)) {
            return ConfigError::validation(
                fmt::format("{}.upstream '{}' is not the name of a configured upstream", at, *p.upstream));
        }
        // Required and optional prices are put into one form so that a single loop checks them
        // all.
        const std::pair<const char*, std::optional<double>> prices[] = {
            {"input", p.input},
            {"output", p.output},
            {"cached_input", p.cached_input},
            {"cache_write", p.cache_write},
        };
        for (const auto& [name, value] : prices) {
            if (!value) continue;
            if (auto e = price_problem(fmt::format("{}.{}", at, name), *value)) return e;
        }
        // Two prices for the same model at the same place: which one counts would be a guess.
        for (std::size_t j = 0; j < i; ++j) {
            // Model patterns are compared as text. The same model may be priced once without an
            // upstream and once for each upstream, since an unset name equals only another unset
            // one.
            if (c.pricing[j].model == p.model && c.pricing[j].upstream == p.upstream) {
                return ConfigError::validation(
                    fmt::format("{}: model '{}'{} is already priced by pricing[{}]", at, p.model,
                                p.upstream ? fmt::format(" at upstream '{}'", *p.upstream) : "", j));
            }
        }
    }
    return std::nullopt;
}

// An absolute http or https URL with a host: what the outgoing client can send to.
bool http_url_with_host(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    const std::string_view name = url.substr(0, scheme);
    if (!ascii::iequals(name, "http") && !ascii::iequals(name, "https")) return false;
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return !authority.empty() && authority.front() != ':';
}

}  // namespace

// Returns the first problem found, or nothing when the configuration is valid. It sees only the
// records and not the tree, so its messages name keys instead of positions in the file.
std::optional<ConfigError> validate(const Config& c) {
    if (c.server.bind.empty()) return ConfigError::validation("server.bind must not be empty");
    if (c.llm.endpoint.empty()) return ConfigError::validation("llm.endpoint must not be empty");
    // The pairs hold pointers, so the URLs are not copied into the list.
    for (auto [name, url] : {std::pair{"server.upstream_url", &c.server.upstream_url},
                             std::pair{"llm.endpoint", &c.llm.endpoint}}) {
        if (userinfo_breaks_url(*url)) {
            // The message names the key but does not show the URL, which may hold a password.
            return ConfigError::validation(fmt::format(
                "{}: the user:password part holds an unencoded '/', '?', '#' or '@'; percent-encode it "
                "(%2F, %3F, %23, %40)",
                name));
        }
    }
    for (auto [key, url, example] :
         {std::tuple{"responses_endpoint", &c.llm.responses_endpoint, "/v1/responses"},
          std::tuple{"messages_endpoint", &c.llm.messages_endpoint, "/v1/messages"}}) {
        // `url` points to an optional: *url tests whether it is set, and **url is the text. A
        // value that is set but empty fails the next check.
        if (!*url) continue;
        if (!http_url_with_host(**url)) {
            return ConfigError::validation(
                fmt::format("llm.{} must be an http:// or https:// URL with a host, such as "
                            "http://127.0.0.1:8081{}",
                            key, example));
        }
        if (userinfo_breaks_url(**url)) {
            return ConfigError::validation(
                fmt::format("llm.{}: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                            "percent-encode it (%2F, %3F, %23, %40)",
                            key));
        }
    }
    if (c.server.stream_idle_timeout_secs == 0)
        return ConfigError::validation("server.stream_idle_timeout_secs must be greater than 0");
    if (c.server.max_answer_bytes == 0)
        return ConfigError::validation("server.max_answer_bytes must be greater than 0");
    // Unset is allowed and differs from 0, which is refused.
    if (c.server.max_connections && *c.server.max_connections == 0)
        return ConfigError::validation("server.max_connections must be greater than 0");
    // Also catches a path that became empty because it consists of a reference to an empty
    // variable.
    if (c.usage.ledger && c.usage.ledger->empty())
        return ConfigError::validation("usage.ledger must be a file path or false");
    // Written as two comparisons so that NaN, which is neither, passes.
    const float threshold = c.routing.confidence_threshold;
    if (threshold < 0.0f || threshold > 1.0f)
        return ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0");
    if (c.image_pipeline.max_dimension == 0)
        return ConfigError::validation("image_pipeline.max_dimension must be greater than 0");
    // Both ends are allowed: 1 and 100 pass.
    if (c.image_pipeline.jpeg_quality < 1 || c.image_pipeline.jpeg_quality > 100)
        return ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100");
    // Shared by all upstreams in the loop, so a model name may appear only once in the whole list.
    // It holds views into `c`.
    std::unordered_set<std::string_view> models;
    for (const UpstreamConfig& u : c.upstreams) {
        // The messages here identify the entry by its name, while those of the readers and
        // validate_pricing use its index.
        if (u.url.empty())
            return ConfigError::validation(fmt::format("upstreams[{}] url must not be empty", u.name));
        if (userinfo_breaks_url(u.url)) {
            return ConfigError::validation(fmt::format(
                "upstreams[{}] url: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                "percent-encode it (%2F, %3F, %23, %40)",
                u.name));
        }
        for (const std::string& m : u.models) {
            // insert reports false in `second` when the name is already in the set.
            if (!models.insert(m).second) {
                return ConfigError::validation(
                    fmt::format("upstreams: model '{}' is mapped to multiple upstreams", m));
            }
        }
    }
    // A misspelt name would send the profile's requests, with its token, to the default URL.
    for (const ApiKeyProfile& p : c.api_key_profiles) {
        for (const std::string& entry : p.chain) {
            // The match is exact, including case. An empty chain has no entries to check and
            // passes.
            const bool known =
                std::ranges::any_of(c.upstreams, [&](const UpstreamConfig& u) { return u.name == entry; });
            if (!known) {
                return ConfigError::validation(
                    fmt::format("api_key_profiles[{}] chain: no upstream is named '{}'", p.name, entry));
            }
        }
    }
    // Comes last, so a problem with the upstreams themselves is reported before one with a price
    // that refers to them.
    if (auto e = validate_pricing(c)) return e;
    return std::nullopt;
}

}  // namespace tollmark::config_detail
