#include "corpus.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

#include "proxy/plan.hpp"

namespace tollmark::routing_corpus {

namespace {

ChatMessage text_message(MessageRole role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content.value = std::move(text);
    return m;
}

ContentPart text_part(std::string text) {
    ContentPart p;
    p.type = ContentPart::Type::Text;
    p.text = std::move(text);
    return p;
}

// Context of the kind agents inject, full of words that used to trip the keyword check.
constexpr std::string_view kReminder =
    "<system-reminder>\nAs you answer the user's questions, you can use the following skills:\n"
    "- build: run the project's build and report errors\n- test: run tests, find failing ones\n"
    "- ls : list the files of a folder\n- grep : search for text in files\n- explain: explain code\n"
    "Who are you? You are an interactive CLI agent. Run shell commands with run_shell_command.\n"
    "IMPORTANT: this context may or may not be relevant to your tasks.\n</system-reminder>";
constexpr std::string_view kEnvironment =
    "<environment_details>\n# Current Working Directory (/home/dev/shop) Files\nREADME.md\nsrc/\n"
    "src/build.ts\nsrc/test/run.test.ts\npackage.json\n# Current Time\n2026-12-18 09:12 UTC\n"
    "# Git status\n## main...origin/main\n M src/build.ts\n</environment_details>";
constexpr std::string_view kAgentSystem =
    "You are a coding agent running in the user's terminal. You help with software engineering "
    "tasks: reading and editing files, running commands, explaining code. Keep answers short. "
    "Use the tools to look at files before you answer questions about them. Never guess file "
    "contents. When you run a command, show its output. Prefer small, reviewable changes. ";

std::vector<Tool> agent_tools() {
    std::vector<Tool> tools;
    for (auto [name, description] :
         {std::pair{"read_file", "Reads a file from the workspace."},
          std::pair{"list_directory", "Lists the entries of a directory."},
          std::pair{"run_shell_command", "Runs a shell command and returns its output."},
          std::pair{"edit", "Replaces text in a file."}}) {
        Tool t;
        t.type = "function";
        t.function.name = name;
        t.function.description = std::string(description);
        t.function.parameters = RawJson{
            R"({"type":"object","properties":{"path":{"type":"string","description":"Path relative to the workspace root."}},"required":["path"]})"};
        tools.push_back(std::move(t));
    }
    return tools;
}

// The prompt as a coding agent sends it: alternately as text parts after reminders, and as a
// text after an environment block.
ChatCompletionRequest agent_request(const std::string& prompt, std::size_t n) {
    ChatCompletionRequest r;
    r.model = "gpt-4.1";
    std::string system;
    for (int i = 0; i < 6; ++i) system += kAgentSystem;
    r.messages.push_back(text_message(MessageRole::System, std::move(system)));
    if (n % 2 == 0) {
        ChatMessage user;
        user.role = MessageRole::User;
        user.content.value = std::vector<ContentPart>{text_part(std::string(kReminder)),
                                                      text_part(std::string(kReminder)), text_part(prompt)};
        r.messages.push_back(std::move(user));
    } else {
        r.messages.push_back(text_message(MessageRole::User, std::string(kEnvironment) + "\n\n" + prompt));
    }
    r.tools = agent_tools();
    r.stream = true;
    return r;
}

std::expected<void, std::string> load_prompts(const std::filesystem::path& file, bool local,
                                              std::vector<Sample>& out) {
    std::ifstream in(file);
    if (!in) return {};
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line.front() == '#') continue;
        const std::string where = file.filename().string() + ":" + std::to_string(number);
        ChatCompletionRequest plain;
        plain.model = "gpt-4.1";
        plain.messages.push_back(text_message(MessageRole::User, line));
        out.push_back({where + " " + line, local, std::move(plain)});
        out.push_back({where + " (agent) " + line, local, agent_request(line, number)});
    }
    return {};
}

std::expected<void, std::string> load_bodies(const std::filesystem::path& dir, bool local,
                                             std::vector<Sample>& out) {
    if (!std::filesystem::is_directory(dir)) return {};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream body;
        body << in.rdbuf();
        auto request = read_chat_request(body.str());
        if (!request) return std::unexpected(f.string() + ": " + request.error().message);
        out.push_back({std::filesystem::relative(f, dir.parent_path()).string(), local, std::move(*request)});
    }
    return {};
}

const char* route_name(PlanKind k) {
    switch (k) {
        case PlanKind::Bypass: return "bypass";
        case PlanKind::ExplicitLocal: return "local";
        case PlanKind::FastLocal: return "fast-local";
        case PlanKind::Remote: return "remote";
    }
    return "?";
}

}  // namespace

std::expected<std::vector<Sample>, std::string> load_part(const std::filesystem::path& dir) {
    if (!std::filesystem::is_directory(dir)) return std::unexpected(dir.string() + ": not a folder");
    std::vector<Sample> out;
    for (bool local : {true, false}) {
        const char* label = local ? "local" : "remote";
        if (auto r = load_prompts(dir / (std::string(label) + ".txt"), local, out); !r) {
            return std::unexpected(r.error());
        }
        if (auto r = load_bodies(dir / label, local, out); !r) return std::unexpected(r.error());
    }
    return out;
}

double Score::precision() const {
    return decided_local == 0 ? 1.0 : static_cast<double>(true_local) / static_cast<double>(decided_local);
}

double Score::recall() const {
    return labelled_local == 0 ? 1.0 : static_cast<double>(true_local) / static_cast<double>(labelled_local);
}

bool keeps_user_turn(const ChatCompletionRequest& request, const std::vector<ChatMessage>& kept) {
    const auto& msgs = request.messages;
    std::size_t last_user = msgs.size();
    for (std::size_t i = msgs.size(); i-- > 0;) {
        if (msgs[i].role == MessageRole::User) {
            last_user = i;
            break;
        }
    }
    if (last_user == msgs.size()) return false;
    std::vector<const ChatMessage*> turn;
    for (std::size_t i = last_user; i < msgs.size(); ++i) {
        if (!is_system_role(msgs[i].role)) turn.push_back(&msgs[i]);
    }
    if (kept.size() < turn.size()) return false;
    for (std::size_t i = 0; i < turn.size(); ++i) {
        if (!(kept[kept.size() - turn.size() + i] == *turn[i])) return false;
    }
    // Every tool result follows the call it answers.
    std::vector<std::string_view> calls;
    for (const auto& m : kept) {
        if (m.tool_calls) {
            for (const auto& c : *m.tool_calls) calls.push_back(c.id);
        }
        if (m.role == MessageRole::Tool && m.tool_call_id &&
            std::find(calls.begin(), calls.end(), *m.tool_call_id) == calls.end()) {
            return false;
        }
    }
    return true;
}

Score score(const Config& config, const std::vector<Sample>& samples) {
    Score s;
    for (const auto& sample : samples) {
        ++s.bodies;
        if (sample.local) ++s.labelled_local;
        const ChatPlan plan = plan_chat(config, sample.request, false);
        const bool local = plan.kind == PlanKind::FastLocal || plan.kind == PlanKind::ExplicitLocal;
        if (local) ++s.decided_local;
        if (local && sample.local) ++s.true_local;
        const bool complete = plan.kind != PlanKind::FastLocal || keeps_user_turn(sample.request, plan.kept);
        if (!complete) ++s.incomplete;
        if (local != sample.local || !complete) {
            std::string detail = std::string(route_name(plan.kind)) + ", " +
                                 std::string(intent_name(plan.classification.intent)) + " " +
                                 std::to_string(plan.classification.confidence).substr(0, 4) + " (" +
                                 plan.classification.reasoning + ")";
            if (plan.over_local_budget) detail += ", over the local budget";
            if (!complete) detail += ", INCOMPLETE local body";
            s.misses.push_back({sample.name, sample.local, std::move(detail)});
        }
    }
    return s;
}

}  // namespace tollmark::routing_corpus
