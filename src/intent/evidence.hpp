// What the user's own words show about a request, beyond single keywords: whether it is a
// literal command, a short request about files, folders, git or the environment, a question
// about the assistant itself, or a piece of work. Internal to the classifier; exposed for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tollmark::evidence {

// Words longer than this are a task, not a quick request: every shell-like request and every
// question about the assistant in the routing corpus is far shorter.
inline constexpr std::size_t kMaxQuickBytes = 200;

enum class Kind : std::uint8_t {
    None,
    Command,         // a literal command line: "git status", "ls -la src", "run `make test`"
    FilesRequest,    // "show the last 5 commits", "how many lines are in main.py?"
    AboutAssistant,  // "which model are you?", "what tools do you have?"
    Task,            // asks for work (explain, write, fix, ...) or names a problem (error, crash)
    ShellWords,      // shell words without a command or a short request around them
    AssistantWords,  // words about the assistant inside something that is not a question about it
};

// `lowered`: the user's own words, lower-cased, at most kMaxQuickBytes long.
Kind classify_quick(std::string_view lowered);

// The user's own words: `text` without the tagged blocks that clients inject ahead of them
// (<system-reminder>...</system-reminder>, <environment_details>...</environment_details>): every
// leading "<name ...>...</name>" block is skipped, and so is the white space around them. A text
// made only of such blocks yields an empty view.
std::string_view strip_injected_blocks(std::string_view text);

}  // namespace tollmark::evidence
