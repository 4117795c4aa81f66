// The routing corpus: request bodies labelled "fine locally" or "needs the remote model", and
// how the route planner does on them. Read by `make bench-routing` and by a unit test.
//
// A part of the corpus is a folder holding any of:
//   local.txt, remote.txt   one prompt per line ('#' starts a comment); each prompt becomes two
//                           bodies: the prompt alone, and the prompt as a coding agent sends it
//                           (a system prompt, tool definitions, injected context blocks ahead
//                           of the user's words)
//   local/*.json, remote/*.json   whole request bodies (recorded from clients, or written by hand)
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace tollmark::routing_corpus {

struct Sample {
    std::string name;    // file and line, or file name
    bool local = false;  // the label: fine locally
    ChatCompletionRequest request;
};

std::expected<std::vector<Sample>, std::string> load_part(const std::filesystem::path& dir);

struct Miss {
    std::string name;
    bool labelled_local = false;
    std::string detail;  // the route and the classifier's reasoning
};

struct Score {
    std::size_t bodies = 0;
    std::size_t labelled_local = 0;
    std::size_t decided_local = 0;
    std::size_t true_local = 0;
    // Local decisions whose body lost the user's last turn or split a tool call from its result.
    std::size_t incomplete = 0;
    std::vector<Miss> misses;

    // 1 when nothing went local: no wrong local decision was made.
    double precision() const;
    double recall() const;
};

Score score(const Config& config, const std::vector<Sample>& samples);

// The local body keeps the request's last user message and everything after it, and every tool
// result in it follows the assistant turn that made the call.
bool keeps_user_turn(const ChatCompletionRequest& request, const std::vector<ChatMessage>& kept);

}  // namespace tollmark::routing_corpus
