// Keyword intent classifier: decides from the last user message alone, without a model call,
// what kind of work a request asks for. Deterministic, stateless, never fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace tollmark {

enum class Intent : std::uint8_t {
    Shell = 0,
    SimpleCode = 1,
    Debug = 2,
    Architecture = 3,
    Exploration = 4,
    Review = 5,
    Meta = 6,
    Vision = 7,
    Unknown = 8,
};

// "SHELL", "SIMPLE_CODE", ... as configured in routing intent lists and printed in log lines.
std::string_view intent_name(Intent intent);

struct IntentClassification {
    Intent intent = Intent::Unknown;
    float confidence = 0.0f;
    std::string reasoning;
};

struct FastClassifier {
    // Classifies the last user message of `messages` by its own words: text parts and leading
    // blocks that clients inject as context ("<system-reminder>...</system-reminder>") are left
    // out. SHELL needs a literal command or a short request about files, folders, git or the
    // environment; META a short question about the assistant; anything that asks for work
    // (explain, write, fix, ...) or is longer than a quick request is neither, and is named by
    // the first keyword group that matches at a word start.
    static IntentClassification classify_fast(std::span<const ChatMessage> messages);
    // The same for one text: the user's words as a client sent them.
    static IntentClassification classify_text(std::string_view text);
};

// Full Unicode lower-casing (root locale, including the one-to-many mappings such as U+0130 ->
// "i" U+0307). Ill-formed UTF-8 does not fail: each ill-formed sequence becomes U+FFFD, ASCII
// bytes are never altered other than by lower-casing.
std::string unicode_lowercase(std::string_view text);

namespace detail {
// Exposed for tests.
// An ASCII byte that is neither cased nor case-ignorable: lower-casing context stops there.
bool is_case_context_break(unsigned char c);
// unicode_lowercase appended to `out`, lowering ASCII stretches itself and handing the others
// to ICU in slices of at most `slice_bytes`, each cut moved back to a code point boundary (so
// `slice_bytes` >= 4 never splits a character).
void append_lowercase(std::string_view text, std::string& out, std::size_t slice_bytes);
}  // namespace detail

}  // namespace tollmark
