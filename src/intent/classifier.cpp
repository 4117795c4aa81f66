#include "intent/classifier.hpp"

#include "intent/evidence.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <variant>

namespace tollmark {

namespace {

struct KeywordGroup {
    Intent intent;
    float confidence;
    std::string_view reasoning;
    std::span<const std::string_view> keywords;
};

// The kinds of work that never go local by default. A keyword matches at the start of a word
// ("debug" in "debugging", not "bug" in "debugger"); spaces inside a keyword are deliberate
// ("fix " is not "fixture"). Shell-like requests and questions about the assistant are
// recognised by evidence (intent/evidence.cpp), not by a keyword anywhere in the text.
constexpr std::string_view kSimpleCode[] = {"fix ",      "error in",     "syntax",    "regex",
                                            "how do i ", "what is the ", "what does", "help me ",
                                            "one-liner", "shorten",      "simplify"};
constexpr std::string_view kDebug[] = {"error",     "exception",   "stack trace", "crash", "bug",
                                       "failed to", "not working", "why is it",   "debug"};
constexpr std::string_view kVision[] = {"screenshot", "image",        "picture",      "photo",
                                        "diagram",    "look at this", "see attached", "see the"};
constexpr std::string_view kReview[] = {"review",  "audit",  "security", "performance", "analyze",
                                        "analyse", "check ", "assess",   "evaluate",    "compare"};
constexpr std::string_view kArchitecture[] = {"design",      "refactor", "architecture", "improve",
                                              "restructure", "pattern",  "new feature",  "implement",
                                              "plan ",       "write"};
constexpr std::string_view kExploration[] = {"how does",   "how does this work", "where is",
                                             "find where", "understand",         "explain",
                                             "document",   "show me the",        "summar"};

// Order matters: the first group with a hit wins, so overlaps ("fix the crash") are settled
// here and nowhere else.
constexpr std::array<KeywordGroup, 6> kGroups = {{
    {Intent::SimpleCode, 0.7f, "Matched simple code keywords", kSimpleCode},
    {Intent::Debug, 0.75f, "Matched debug/error keywords", kDebug},
    {Intent::Vision, 0.8f, "Matched vision-related keywords", kVision},
    {Intent::Review, 0.7f, "Matched review/analysis keywords", kReview},
    {Intent::Architecture, 0.7f, "Matched architecture/design keywords", kArchitecture},
    {Intent::Exploration, 0.7f, "Matched exploration/understanding keywords", kExploration},
}};

// Evidence decides these; the confidences meet the default threshold (0.8) exactly when the
// evidence is there.
constexpr float kShellConfidence = 0.8f;
constexpr float kMetaConfidence = 0.9f;
// Shell words without the shape of a quick request ("the build fails on CI"): below the
// default threshold.
constexpr float kShellWordsConfidence = 0.5f;

constexpr float kDefaultConfidence = 0.3f;
constexpr std::string_view kNoUserMessage = "No user message found";
constexpr std::string_view kNoMatch = "No patterns matched, using default";
constexpr std::string_view kOnlyInjected = "Only injected context blocks, no words of the user";
constexpr std::string_view kTaskNoMatch = "Asks for work, not a quick request";

// ---------------------------------------------------------------------------------------------
// Lower-casing

bool is_ascii(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t acc = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        acc |= w;
    }
    for (; n > 0; ++p, --n) acc |= static_cast<unsigned char>(*p);
    return (acc & 0x8080808080808080ULL) == 0;
}

// Index of the first byte >= 0x80 at or after `from`, or s.size().
std::size_t find_non_ascii(std::string_view s, std::size_t from) {
    std::size_t i = from;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ULL) break;
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
    }
    return s.size();
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void append_ascii_lowercase(std::string_view s, std::string& out) {
    const std::size_t base = out.size();
    out.resize(base + s.size());
    char* dst = out.data() + base;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        dst[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26u ? 32 : 0));
    }
}

// Per-thread conversion buffers: one classification must not cost three large heap blocks
// (freeing those at the top of the heap made glibc return memory to the kernel every call).
// A buffer grown by an unusually long message is released again after use.
template <typename T>
class Scratch {
public:
    T* get(std::size_t n) {
        if (n > capacity_) {
            buffer_ = std::make_unique_for_overwrite<T[]>(n);
            capacity_ = n;
        }
        return buffer_.get();
    }
    void trim() {
        if (capacity_ * sizeof(T) > kKeepBytes) {
            buffer_.reset();
            capacity_ = 0;
        }
    }

private:
    static constexpr std::size_t kKeepBytes = 256 * 1024;
    std::unique_ptr<T[]> buffer_;
    std::size_t capacity_ = 0;
};

thread_local Scratch<UChar> t_utf16;
thread_local Scratch<char> t_utf8;

// One ICU round trip (UTF-8 -> UTF-16 -> lower -> UTF-8). `s` must be short enough that every
// intermediate length fits ICU's int32_t lengths; the caller slices larger texts.
void append_icu_lowercase(std::string_view s, std::string& out) {
    if (s.empty()) return;
    const auto src_len = static_cast<int32_t>(s.size());

    // Every UTF-8 byte yields at most one UTF-16 unit, ill-formed bytes included (U+FFFD).
    // Lower-casing can lengthen the text (U+0130 becomes two units): the second half gets
    // room for that, with a retry at the exact size for pathological input.
    int32_t lower_cap = src_len + src_len / 8 + 16;
    UChar* wide = t_utf16.get(static_cast<std::size_t>(src_len) + lower_cap);
    UChar* lower = wide + src_len;

    UErrorCode err = U_ZERO_ERROR;
    int32_t wide_len = 0;
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the length goes along
    u_strFromUTF8WithSub(wide, src_len, &wide_len, s.data(), src_len, 0xFFFD, nullptr, &err);
    int32_t lower_len = 0;
    if (U_SUCCESS(err)) {
        lower_len = u_strToLower(lower, lower_cap, wide, wide_len, "", &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            lower_cap = lower_len;
            wide = t_utf16.get(static_cast<std::size_t>(src_len) + lower_cap);
            lower = wide + src_len;
            // The buffer may have moved: convert again.
            err = U_ZERO_ERROR;
            // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the length goes along
            u_strFromUTF8WithSub(wide, src_len, &wide_len, s.data(), src_len, 0xFFFD, nullptr, &err);
            if (U_SUCCESS(err)) lower_len = u_strToLower(lower, lower_cap, wide, wide_len, "", &err);
        }
    }

    // At most three UTF-8 bytes per UTF-16 unit (a surrogate pair is two units, four bytes).
    const int32_t utf8_cap = lower_len * 3;
    char* utf8 = t_utf8.get(static_cast<std::size_t>(utf8_cap));
    int32_t utf8_len = 0;
    if (U_SUCCESS(err)) {
        u_strToUTF8WithSub(utf8, utf8_cap, &utf8_len, lower, lower_len, 0xFFFD, nullptr, &err);
    }
    if (U_SUCCESS(err)) {
        out.append(utf8, static_cast<std::size_t>(utf8_len));
    } else {
        // Not expected for any input; keep the text searchable rather than dropping it.
        append_ascii_lowercase(s, out);
    }
    t_utf16.trim();
    t_utf8.trim();
}

// Keeps every ICU call's lengths far below INT32_MAX (x3 for UTF-8 output, x2 for expansion).
constexpr std::size_t kIcuSlice = std::size_t{1} << 26;

// Lower-casing is context-sensitive only for the final form of the Greek capital sigma, and
// that context never extends across a byte that is neither cased nor case-ignorable. ASCII
// text between such bytes is lowered here; only the stretches holding non-ASCII characters go
// through ICU. Stretches closer than this are merged, which saves ICU calls.
constexpr std::size_t kMergeGap = 64;

}  // namespace

namespace detail {

bool is_case_context_break(unsigned char c) {
    if (c >= 0x80) return false;
    if (static_cast<unsigned char>((c | 0x20) - 'a') < 26u) return false;  // cased
    return c != '\'' && c != '.' && c != ':' && c != '^' && c != '`';      // case-ignorable
}

void append_icu_sliced(std::string_view s, std::string& out, std::size_t slice_bytes) {
    // Splitting inside a run of letters could in principle move a sigma's context; at 64 MiB
    // per slice that is a text no keyword search cares about.
    while (s.size() > slice_bytes) {
        std::size_t cut = slice_bytes;
        for (int back = 0; back < 3 && cut > 1 && is_continuation(s[cut]); ++back) --cut;
        append_icu_lowercase(s.substr(0, cut), out);
        s.remove_prefix(cut);
    }
    append_icu_lowercase(s, out);
}

void append_lowercase(std::string_view s, std::string& out, std::size_t slice_bytes) {
    const std::size_t n = s.size();
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t first = find_non_ascii(s, pos);
        if (first == n) break;
        std::size_t begin = first;
        while (begin > pos && !is_case_context_break(static_cast<unsigned char>(s[begin - 1]))) {
            --begin;
        }
        std::size_t end = first;
        for (;;) {
            while (end < n && !is_case_context_break(static_cast<unsigned char>(s[end]))) ++end;
            if (end == n) break;
            const std::size_t next = find_non_ascii(s, end);
            if (next == n || next - end > kMergeGap) break;
            end = next;
        }
        append_ascii_lowercase(s.substr(pos, begin - pos), out);
        append_icu_sliced(s.substr(begin, end - begin), out, slice_bytes);
        pos = end;
    }
    append_ascii_lowercase(s.substr(pos), out);
}

}  // namespace detail

namespace {

void append_lowercase(std::string_view s, std::string& out) {
    if (is_ascii(s)) {
        append_ascii_lowercase(s, out);
        return;
    }
    detail::append_lowercase(s, out, kIcuSlice);
}

// ---------------------------------------------------------------------------------------------
// Keyword search
//
// One pass over the text finds the earliest group with a hit, which is what testing the groups
// one keyword at a time gives, without reading the text once per keyword. Every position's
// first three bytes are hashed into a small bitmap of the keywords' first three bytes; only on
// a hit are the few keywords of that bucket compared.

struct Keyword {
    std::string_view text;
    std::uint8_t group;
    std::uint32_t head;  // first three bytes, little-endian
};

constexpr std::size_t kKeywordCount = [] {
    std::size_t n = 0;
    for (const auto& g : kGroups) n += g.keywords.size();
    return n;
}();

// The first three bytes of a keyword (every keyword has at least three).
constexpr std::uint32_t head_of(std::string_view kw) {
    const char* p = kw.data();
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16;
}

constexpr unsigned kHashBits = 12;
constexpr std::size_t kBuckets = std::size_t{1} << kHashBits;

constexpr std::uint32_t bucket_of(std::uint32_t head) { return (head * 0x9E3779B1u) >> (32 - kHashBits); }

struct KeywordIndex {
    std::array<Keyword, kKeywordCount> keywords{};          // sorted by bucket
    std::array<std::uint8_t, kBuckets + 1> bucket_start{};  // into `keywords`
    std::array<std::uint64_t, kBuckets / 64> present{};     // bucket has a keyword
};

constexpr KeywordIndex build_index() {
    KeywordIndex index;
    std::array<Keyword, kKeywordCount> flat{};
    std::size_t n = 0;
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
        for (std::string_view kw : kGroups[g].keywords) {
            flat[n++] = {kw, static_cast<std::uint8_t>(g), head_of(kw)};
        }
    }
    std::array<std::size_t, kBuckets + 1> counts{};
    for (const auto& k : flat) ++counts[bucket_of(k.head) + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) counts[b + 1] += counts[b];
    for (std::size_t b = 0; b <= kBuckets; ++b) {
        index.bucket_start[b] = static_cast<std::uint8_t>(counts[b]);
    }
    for (const auto& k : flat) {
        const std::uint32_t b = bucket_of(k.head);
        index.keywords[counts[b]++] = k;
        index.present[b / 64] |= std::uint64_t{1} << (b % 64);
    }
    return index;
}

static_assert(
    [] {
        for (const auto& g : kGroups) {
            for (std::string_view kw : g.keywords) {
                if (kw.size() < 3) return false;
            }
        }
        return kKeywordCount < 256;
    }(),
    "keywords need three bytes to hash and the index stores positions in one byte");

constexpr KeywordIndex kIndex = build_index();

// Letters, digits, '_' and every byte of a non-ASCII character: a keyword must not start
// inside such a run.
constexpr bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// Index into kGroups of the earliest group with a keyword at a word start in `text`, or
// kGroups.size().
std::size_t first_matching_group(std::string_view text) {
    std::size_t best = kGroups.size();
    if (text.size() < 3) return best;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::uint32_t head = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
    for (std::size_t i = 0; i + 3 <= n; ++i) {
        head = (head & 0xFFFFu) | static_cast<std::uint32_t>(p[i + 2]) << 16;
        const std::uint32_t b = bucket_of(head);
        if ((kIndex.present[b / 64] >> (b % 64) & 1u) != 0 && (i == 0 || !is_word_byte(p[i - 1]))) {
            for (std::size_t k = kIndex.bucket_start[b]; k < kIndex.bucket_start[b + 1]; ++k) {
                const Keyword& kw = kIndex.keywords[k];
                if (kw.group >= best || kw.head != head || kw.text.size() > n - i) continue;
                if (std::memcmp(p + i + 3, kw.text.data() + 3, kw.text.size() - 3) == 0) {
                    best = kw.group;
                    if (best == 0) return best;  // nothing can come earlier
                }
            }
        }
        head >>= 8;
    }
    return best;
}

IntentClassification unknown(std::string_view reasoning) {
    return {Intent::Unknown, kDefaultConfidence, std::string(reasoning)};
}

}  // namespace

std::string_view intent_name(Intent intent) {
    switch (intent) {
        case Intent::Shell: return "SHELL";
        case Intent::SimpleCode: return "SIMPLE_CODE";
        case Intent::Debug: return "DEBUG";
        case Intent::Architecture: return "ARCHITECTURE";
        case Intent::Exploration: return "EXPLORATION";
        case Intent::Review: return "REVIEW";
        case Intent::Meta: return "META";
        case Intent::Vision: return "VISION";
        case Intent::Unknown: return "UNKNOWN";
    }
    return "UNKNOWN";
}

std::string unicode_lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_lowercase(text, out);
    return out;
}

namespace {

IntentClassification from_group(std::size_t g) {
    return {kGroups[g].intent, kGroups[g].confidence, std::string(kGroups[g].reasoning)};
}

// `text`: the user's own words, lower-cased, not empty.
IntentClassification classify_lowered(std::string_view text) {
    using evidence::Kind;
    const Kind kind = text.size() <= evidence::kMaxQuickBytes ? evidence::classify_quick(text) : Kind::None;
    switch (kind) {
        case Kind::Command: return {Intent::Shell, kShellConfidence, "A literal command"};
        case Kind::FilesRequest:
            return {Intent::Shell, kShellConfidence,
                    "A short request about files, folders, git or the environment"};
        case Kind::AboutAssistant:
            return {Intent::Meta, kMetaConfidence, "A question about the assistant itself"};
        default: break;
    }
    const std::size_t g = first_matching_group(text);
    if (g != kGroups.size()) return from_group(g);
    if (kind == Kind::Task) return unknown(kTaskNoMatch);
    if (kind == Kind::ShellWords) {
        return {Intent::Shell, kShellWordsConfidence,
                "Shell words, but neither a command nor a short request about files"};
    }
    return unknown(kNoMatch);
}

}  // namespace

IntentClassification FastClassifier::classify_text(std::string_view text) {
    const std::string_view own = evidence::strip_injected_blocks(text);
    if (own.empty()) {
        if (text.empty()) return unknown(kNoUserMessage);
        return unknown(text.find('<') != std::string_view::npos ? kOnlyInjected : kNoMatch);
    }
    std::string lowered;
    lowered.reserve(own.size());
    append_lowercase(own, lowered);
    return classify_lowered(lowered);
}

IntentClassification FastClassifier::classify_fast(std::span<const ChatMessage> messages) {
    const ChatMessage* last_user = nullptr;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role == MessageRole::User) {
            last_user = &*it;
            break;
        }
    }
    if (last_user == nullptr) return unknown(kNoUserMessage);

    if (const auto* s = std::get_if<std::string>(&last_user->content.value)) return classify_text(*s);
    if (std::holds_alternative<MessageContent::Missing>(last_user->content.value)) {
        return unknown(kNoUserMessage);  // no content is an empty text
    }
    const auto& parts = std::get<std::vector<ContentPart>>(last_user->content.value);
    if (parts.empty()) return unknown(kNoUserMessage);

    // The user's words are the text parts that are not injected context, joined with "\n" so
    // that no keyword (none contains a line feed) matches across two parts. Images add nothing:
    // a list of images alone is searched as an empty text.
    std::string text;
    bool first = true;
    bool injected = false;
    for (const auto& part : parts) {
        if (part.type != ContentPart::Type::Text) continue;
        const std::string_view own = evidence::strip_injected_blocks(part.text);
        if (own.empty() && part.text.find('<') != std::string::npos) {
            injected = true;
            continue;
        }
        if (!first) text.push_back('\n');
        first = false;
        append_lowercase(own, text);
    }
    if (text.empty()) return unknown(injected ? kOnlyInjected : kNoMatch);
    return classify_lowered(text);
}

}  // namespace tollmark
