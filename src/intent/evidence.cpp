#include "intent/evidence.hpp"

#include <array>
#include <cstring>
#include <span>

namespace tollmark::evidence {

namespace {

// What a word or phrase says. A text is quick (local) only with positive evidence and none of
// the negative kinds.
enum Flag : std::uint16_t {
    kLead = 1u << 0,      // politeness ahead of the request: "please", "can you"
    kTask = 1u << 1,      // asks for work or understanding: "explain", "write", "why", "vs"
    kProblem = 1u << 2,   // names a failure: "error", "crash"; a command may still quote it
    kSoft = 1u << 3,      // an edit: "add", "update"; fine as a command's argument only
    kObject = 1u << 4,    // files, folders, git or the environment
    kAbout = 1u << 5,     // the assistant itself
    kVerb = 1u << 6,      // a shell-like verb that says enough at the head of a request
    kVerbWeak = 1u << 7,  // a verb or question word that needs an object to be shell-like
    kShellWord = 1u << 8,
    kMake = 1u << 9,    // "create", "make": shell-like only for a folder or a branch
    kPlace = 1u << 10,  // a folder or a branch
};

struct Entry {
    std::string_view text;  // lower-case; may hold spaces (a phrase)
    std::uint16_t flags;
    bool stem;  // matches the start of a longer word too
};

// A trailing '*' marks a stem.
constexpr Entry e(std::string_view t, std::uint16_t flags) {
    const bool stem = !t.empty() && t.back() == '*';
    return {stem ? t.substr(0, t.size() - 1) : t, flags, stem};
}

constexpr std::uint16_t T = kTask, P = kProblem, S = kSoft, O = kObject, A = kAbout, V = kVerb, W = kVerbWeak,
                        L = kLead, H = kShellWord, M = kMake, D = kPlace;

// Looked up at every word start; the longest entry that matches there wins, so a phrase
// ("what do you") outranks the word it starts with ("what do").
constexpr Entry kEntries[] = {
    // Work and understanding: never shell-like, whatever commands the text quotes.
    e("explain*", T), e("describ*", T), e("description*", T), e("write", T), e("writes", T), e("writing", T),
    e("written", T), e("wrote", T), e("rewrit*", T), e("implement*", T), e("design*", T), e("review*", T),
    e("debug*", T), e("fix", T), e("fixes", T), e("fixed", T), e("fixing", T), e("compar*", T),
    e("analy*", T), e("summar*", T), e("refactor*", T), e("optimi*", T), e("improv*", T), e("architect*", T),
    e("plan", T), e("planning", T), e("document", T), e("documenting", T), e("documentation", T),
    e("docstring*", T), e("why", T), e("how", T), e("what does", T), e("what do", T), e("what is a", T),
    e("what is an", T), e("what's a", T), e("what's an", T), e("whats a", T), e("what this", T),
    e("what it", T), e("does", T), e("works", T), e("how it works", T), e("difference*", T), e("differ", T),
    e("between", T), e("vs", T), e("versus", T), e("mean", T), e("means", T), e("meaning", T), e("should", T),
    e("better", T), e("best", T), e("recommend*", T), e("suggest*", T), e("pros", T), e("cons", T),
    e("tradeoff*", T), e("trade-off*", T), e("opinion*", T), e("think", T), e("thoughts", T), e("idea*", T),
    e("understand*", T), e("learn*", T), e("teach*", T), e("tutorial*", T), e("translat*", T),
    e("generat*", T), e("step by step", T), e("steps", T), e("strategy", T), e("approach*", T), e("prove", T),
    e("solve", T), e("calculate", T), e("purpose", T), e("responsible", T), e("handl*", T), e("logic", T),
    e("overview", T), e("structur*", T), e("walk me through", T), e("walkthrough", T), e("breakdown", T),
    e("safe", T), e("safely", T), e("correct*", T), e("right way", T), e("good", T), e("is there a way", T),
    e("tell me about", T), e("too", T), e("complexity", T), e("investigat*", T), e("figure out", T),
    e("what went", T), e("what happened", T), e("would", T), e("could", T), e("what if", T), e("happen*", T),
    e("supposed", T), e("introduc*", T), e("train*", T), e("instead", T), e("properly", T),
    // How-to questions about commands are explanations; "what is X?" asks for a concept, "what
    // is the X" or "what's in X" for the state of the machine (entries below).
    e("command", T), e("commands", T), e("syntax", T), e("flag", T), e("flags", T), e("option", T),
    e("options", T), e("what is", T), e("what's", T), e("whats", T), e("what are", T), e("who is", T),
    // Problems: a command may quote them ("grep -r error src"), a request about them is a task.
    e("error*", P), e("bug", P), e("bugs", P), e("buggy", P), e("crash*", P), e("fail*", P), e("broken", P),
    e("wrong", P), e("issue*", P), e("problem*", P), e("exception*", P), e("segfault*", P), e("leak*", P),
    e("slow*", P), e("performance", P), e("secur*", P), e("vulnerab*", P), e("warning*", P),
    e("stack trace*", P), e("traceback*", P), e("not working", P), e("doesn't work", P),
    e("does not work", P), e("hang*", P), e("flaky", P), e("stuck", P), e("regression*", P),
    // Edits and pieces of code: fine inside a command ("git add .", "ls src/components"), not in
    // a quick request.
    e("add", S), e("adds", S), e("adding", S), e("updat*", S), e("upgrad*", S), e("edit*", S), e("modif*", S),
    e("convert*", S), e("migrat*", S), e("replac*", S), e("insert*", S), e("support*", S), e("code", S),
    e("function*", S), e("class", S), e("classes", S), e("method*", S), e("component*", S),
    e("algorithm*", S), e("schema*", S), e("endpoint*", S), e("api", S), e("apis", S), e("regex*", S),
    e("test case*", S), e("unit test*", S), e("pattern*", S), e("example*", S), e("helper*", S),
    e("implementation*", S), e("feature*", S), e("module*", S), e("variable name*", S), e("import*", S),
    e("unused", S), e("everywhere", S),
    // Files, folders, git, the environment.
    e("file*", O), e("folder*", O | D), e("dir", O | D), e("dirs", O | D), e("director*", O | D),
    e("path*", O), e("repo*", O), e("git", O), e("branch*", O | D), e("commit*", O | V), e("tag", O),
    e("tags", O), e("remote*", O), e("stash*", O | V), e("status", O), e("log", O), e("logs", O),
    e("head", O), e("readme*", O), e("env", O), e("environ*", O), e("variable*", O), e("var", O),
    e("vars", O), e("disk*", O), e("process*", O), e("port", O), e("ports", O), e("version*", O), e("os", O),
    e("hostname", O), e("home", O), e("cwd", O), e("workspace*", O), e("permission*", O), e("size*", O),
    e("line", O), e("lines", O), e("extension*", O), e("installed", O), e("running", O), e("listening", O),
    e("memory", O), e("ram", O), e("cpu*", O), e("uptime", O), e("username", O), e("shell", O),
    e("terminal", O), e("machine", O), e("docker", O), e("container*", O), e("node_modules", O),
    e("package*", O), e("dependenc*", O), e("gitignore", O), e("symlink*", O), e("codebase", O),
    e("project", O), e("src", O), e("changes", O), e("changed", O), e("uncommitted", O), e("staged", O),
    e("untracked", O), e("diff", O), e("todo*", O), e("npm", O), e("node", O), e("python", O), e("date", O),
    // The assistant itself.
    e("who are you", A), e("what are you", A), e("who made you", A), e("who created you", A),
    e("who built you", A), e("who trained you", A), e("who developed you", A), e("what model", A),
    e("which model", A), e("what llm", A), e("which llm", A), e("what ai", A), e("your name", A),
    e("your model", A), e("your capabilit*", A), e("your limit*", A), e("your knowledge", A),
    e("your context", A), e("your training", A), e("your version", A), e("your tools", A),
    e("your system prompt", A), e("your instructions", A), e("your purpose", A), e("your cutoff", A),
    e("what tools", A), e("which tools", A), e("what can you", A), e("what do you", A), e("what is your", A),
    e("what's your", A), e("whats your", A), e("are you", A), e("do you have", A), e("do you support", A),
    e("can you see", A), e("can you access", A), e("yourself", A), e("about you", A), e("limitations", A),
    e("your", A), e("tell me about yourself", A), e("name of the model", A), e("model name", A),
    e("talking to", A),
    // Verbs that make a short request shell-like on their own.
    e("ls", V | H), e("grep", V | H), e("mkdir", V | H), e("rm", V | H), e("cd", V | H), e("checkout", V | O),
    e("push", V), e("pull", V), e("fetch", V), e("stage", V), e("unstage", V), e("clone", V), e("touch", V),
    e("kill", V), e("run", V | H), e("execute", V | H), e("exec", V), e("count", V | H), e("where am i", V),
    e("what time is it", V), e("what day is it", V),
    // Verbs and questions that need an object to be shell-like.
    e("list", W | H), e("show", W), e("display", W), e("print", W), e("open", W), e("read", W),
    e("find", W | H), e("locate", W), e("look", W), e("search", W | H), e("get", W), e("check", W),
    e("tell", W), e("give", W), e("create", W | M), e("make", W | M), e("go", W), e("change", W),
    e("clean", W), e("undo", W), e("revert", W), e("reset", W), e("merge", W), e("rebase", W), e("start", W),
    e("stop", W), e("restart", W), e("view", W), e("delete", W), e("remove", W), e("rename", W), e("move", W),
    e("copy", W), e("switch", W), e("install", W), e("uninstall", W), e("build", W | H), e("compile", W | H),
    e("what", W), e("what's", W), e("whats", W), e("which", W), e("where", W), e("where's", W),
    e("how many", W | H), e("how big", W), e("how large", W), e("how much", W), e("how long", W), e("is", W),
    e("are", W), e("did", W), e("do i", W), e("am i", W), e("any", W), e("is there", W), e("are there", W),
    // Questions about the state of the machine, not about a concept.
    e("what is the", W), e("what's the", W), e("whats the", W), e("what is my", W), e("what's my", W),
    e("whats my", W), e("what is in", W), e("what's in", W), e("whats in", W), e("what is our", W),
    e("what's our", W), e("what is this", W), e("what's this", W), e("what are the", W), e("what are my", W),
    e("what's running", W), e("what is running", W), e("what's using", W), e("what is using", W),
    e("what's taking", W), e("tail", W), e("what's today", W), e("what is today", W),
    e("what's listening", W), e("what is listening", W), e("what are your", A), e("here", O),
    e("lines of code", O), e("do you", A), e("made you", A), e("created you", A), e("risk*", T),
    e("can you browse", A), e("can you remember", A), e("can you search the web", A),
    // Politeness ahead of the request.
    e("please", L), e("pls", L), e("plz", L), e("kindly", L), e("can you", L), e("could you", L),
    e("would you", L), e("will you", L), e("can u", L), e("hey", L), e("hi", L), e("ok", L), e("okay", L),
    e("now", L), e("just", L), e("quickly", L), e("so", L), e("then", L), e("also", L), e("i want to", L),
    e("i need to", L), e("i'd like to", L), e("let me", L), e("let's", L), e("go ahead and", L),
    e("help me", L)};

// Words that also head English sentences ("find the bug", "make it faster"): a command only
// when an argument-like token or nothing (or one plain word: "make clean") follows.
constexpr std::string_view kPlainWordCommands[] = {
    "find",  "cat",   "echo",    "make", "go",    "python", "ruby",   "java",   "kill",
    "sort",  "uniq",  "diff",    "file", "date",  "less",   "more",   "man",    "stat",
    "touch", "top",   "history", "open", "clear", "free",   "uptime", "export", "ping",
    "time",  "watch", "head",    "tail", "which", "node",   "source", "tree"};

// Command names that no sentence starts with.
constexpr std::string_view kCommands[] = {
    "ls",        "ll",         "la",       "pwd",    "grep",    "rg",       "egrep",   "fgrep",    "git",
    "cd",        "mkdir",      "rmdir",    "rm",     "cp",      "mv",       "chmod",   "chown",    "wc",
    "du",        "df",         "ps",       "whoami", "uname",   "printenv", "env",     "npm",      "npx",
    "yarn",      "pnpm",       "pip",      "pip3",   "cargo",   "docker",   "kubectl", "brew",     "apt",
    "apt-get",   "sed",        "awk",      "xargs",  "curl",    "wget",     "ln",      "tar",      "unzip",
    "pytest",    "ctest",      "cmake",    "ninja",  "gcc",     "g++",      "clang",   "rustc",    "javac",
    "python3",   "deno",       "bun",      "lsof",   "netstat", "htop",     "nproc",   "hostname", "ifconfig",
    "systemctl", "journalctl", "jq",       "bash",   "sh",      "zsh",      "uv",      "poetry",   "gh",
    "tsc",       "eslint",     "prettier", "rustup", "conda",   "mvn",      "gradle",  "dotnet"};

constexpr bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80 ||
           (c >= 'A' && c <= 'Z');
}

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Entries grouped by first byte, so that a word start compares a handful of entries; within a
// group the longest come first (entries of one length keep their order), so that the first
// entry that matches is the longest.
struct EntryIndex {
    std::array<std::uint16_t, std::size(kEntries)> order{};
    std::array<std::uint16_t, 257> start{};
};

constexpr EntryIndex build_index() {
    EntryIndex index;
    std::array<std::uint16_t, 257> counts{};
    for (const auto& en : kEntries) ++counts[static_cast<unsigned char>(en.text[0]) + 1];
    for (std::size_t b = 0; b < 256; ++b) {
        counts[b + 1] = static_cast<std::uint16_t>(counts[b + 1] + counts[b]);
    }
    index.start = counts;
    for (std::size_t i = 0; i < std::size(kEntries); ++i) {
        index.order[counts[static_cast<unsigned char>(kEntries[i].text[0])]++] =
            static_cast<std::uint16_t>(i);
    }
    // Insertion sort of each group by length, longest first; stable.
    for (std::size_t b = 0; b < 256; ++b) {
        for (std::size_t k = index.start[b] + 1u; k < index.start[b + 1]; ++k) {
            const std::uint16_t v = index.order[k];
            std::size_t j = k;
            while (j > index.start[b] && kEntries[index.order[j - 1]].text.size() < kEntries[v].text.size()) {
                index.order[j] = index.order[j - 1];
                --j;
            }
            index.order[j] = v;
        }
    }
    return index;
}

constexpr EntryIndex kIndex = build_index();

// The longest entry at `pos` (a word start), or nullptr.
const Entry* match_at(std::string_view t, std::size_t pos) {
    const auto first = static_cast<unsigned char>(t[pos]);
    const std::size_t room = t.size() - pos;
    const char* at = t.data() + pos;
    for (std::size_t k = kIndex.start[first]; k < kIndex.start[first + 1u]; ++k) {
        const Entry& en = kEntries[kIndex.order[k]];
        const std::size_t n = en.text.size();
        // The second byte first: most entries of a group differ there.
        if (room < n || (n > 1 && at[1] != en.text[1]) || std::memcmp(at, en.text.data(), n) != 0) continue;
        if (!en.stem && n < room && is_word_byte(static_cast<unsigned char>(at[n]))) continue;
        return &en;
    }
    return nullptr;
}

// A token that names a file or folder: "src/", "notes.txt", ".env", "~/docs".
bool is_path_like(std::string_view token) {
    while (!token.empty() && (token.back() == '?' || token.back() == ',' || token.back() == '.' ||
                              token.back() == ')' || token.back() == '!' || token.back() == ':')) {
        token.remove_suffix(1);
    }
    while (!token.empty() &&
           (token.front() == '(' || token.front() == '`' || token.front() == '\'' || token.front() == '"')) {
        token.remove_prefix(1);
    }
    while (!token.empty() && (token.back() == '`' || token.back() == '\'' || token.back() == '"')) {
        token.remove_suffix(1);
    }
    if (token.size() < 2) return false;
    if (token.find("://") != std::string_view::npos) return false;
    if (token.find('/') != std::string_view::npos) return true;
    // "notes.txt", ".env.example", "a.out"; not "e.g" or "i.e".
    if (token.size() == 3 && token[1] == '.') return false;
    for (std::size_t dot = token.find('.'); dot != std::string_view::npos; dot = token.find('.', dot + 1)) {
        std::size_t end = dot + 1;
        while (end < token.size() &&
               ((token[end] >= 'a' && token[end] <= 'z') || (token[end] >= '0' && token[end] <= '9'))) {
            ++end;
        }
        const std::size_t len = end - dot - 1;
        if (len >= 1 && len <= 5 && token[dot + 1] >= 'a' && token[dot + 1] <= 'z' &&
            (end == token.size() || token[end] == '.')) {
            return true;
        }
    }
    return false;
}

// An argument rather than an English word: a flag, a path, a pattern, a number, a variable.
bool is_argument_like(std::string_view token) {
    if (token.empty()) return false;
    switch (token.front()) {
        case '-':
        case '.':
        case '/':
        case '~':
        case '$':
        case '*':
        case '"':
        case '\'':
        case '`':
        case '|':
        case '>':
        case '<':
        case '&': return true;
        default: break;
    }
    if (token.front() >= '0' && token.front() <= '9') return true;
    return token.find_first_of("/.=*_") != std::string_view::npos;
}

std::string_view next_token(std::string_view& s) {
    s = trim(s);
    std::size_t n = 0;
    while (n < s.size() && !is_space(s[n])) ++n;
    std::string_view tok = s.substr(0, n);
    s.remove_prefix(n);
    return tok;
}

template <std::size_t N>
bool listed(std::string_view word, const std::string_view (&list)[N]) {
    for (std::string_view w : list) {
        if (w == word) return true;
    }
    return false;
}

// "git status", "ls -la src", "$ npm test", "run `make check`", "./build.sh --fast".
bool is_literal_command(std::string_view t) {
    if (t.find('\n') != std::string_view::npos) return false;
    if (t.starts_with("$ ") || t.starts_with("! ")) t.remove_prefix(2);
    std::string_view rest = t;
    std::string_view tok = next_token(rest);
    for (std::string_view lead : {"please", "now"}) {
        if (tok == lead) tok = next_token(rest);
    }
    bool introduced = false;
    for (std::string_view verb : {"run", "run:", "execute", "execute:", "exec", "try", "type"}) {
        if (tok == verb) {
            introduced = true;
            break;
        }
    }
    if (introduced) {
        t = trim(rest);
        while (!t.empty() && (t.back() == '.' || t.back() == '!')) t.remove_suffix(1);
        // A command in backticks or quotes: "run `npm test`".
        for (std::string_view q : {"```", "`", "\"", "'"}) {
            if (t.size() > 2 * q.size() && t.starts_with(q) && t.ends_with(q)) {
                t = trim(t.substr(q.size(), t.size() - 2 * q.size()));
                break;
            }
        }
        rest = t;
        tok = next_token(rest);
    } else if (t.size() > 2 && t.front() == '`' && t.back() == '`') {
        rest = trim(t.substr(1, t.size() - 2));
        tok = next_token(rest);
    }
    if (tok.empty()) return false;
    if (tok.starts_with("./") || tok.starts_with("../") || tok.starts_with("~/") ||
        (tok.size() > 1 && tok.front() == '/')) {
        return true;
    }
    if (listed(tok, kCommands)) return true;
    if (!listed(tok, kPlainWordCommands)) return false;
    std::string_view args = rest;
    const std::string_view first = next_token(args);
    // Alone, most of these are words ("go", "more", "find"); a few are whole commands.
    if (first.empty())
        return tok == "date" || tok == "uptime" || tok == "history" || tok == "tree" || tok == "make";
    if (is_argument_like(first)) return true;
    // "which python3", "which node": a program name alone after "which".
    if (tok == "which" && next_token(args).empty() &&
        (listed(first, kCommands) || listed(first, kPlainWordCommands) ||
         first.find_first_of("0123456789") != std::string_view::npos)) {
        return true;
    }
    constexpr std::string_view kSubcommands[] = {
        "all", "clean", "test", "tests", "check", "install", "build",    "run",     "lint",  "format",
        "fmt", "dist",  "docs", "deps",  "bench", "dev",     "serve",    "release", "debug", "mod",
        "get", "vet",   "env",  "list",  "tidy",  "version", "generate", "coverage"};
    if ((tok != "make" && tok != "go") || !listed(first, kSubcommands)) return false;
    // "make clean", "go test ./...": one plain word (a subcommand), then arguments only.
    for (std::string_view arg = next_token(args); !arg.empty(); arg = next_token(args)) {
        if (!is_argument_like(arg)) return false;
    }
    return true;
}

struct Scan {
    std::uint16_t all = 0;   // flags of every word outside quotes
    std::uint16_t head = 0;  // flags of the first word after the politeness
    bool path = false;       // a token names a file or folder
};

// Skips a quoted stretch starting at `i` ('...', "...", `...`): what the user quotes is
// material, not the request. Returns `i` when the quote does not close.
std::size_t skip_quoted(std::string_view t, std::size_t i) {
    const char q = t[i];
    if (q == '\'' && i > 0 && is_word_byte(static_cast<unsigned char>(t[i - 1]))) return i;  // "what's"
    const std::size_t close = t.find(q, i + 1);
    return close == std::string_view::npos ? i : close + 1;
}

Scan scan(std::string_view t) {
    Scan s;
    bool head_found = false;
    std::size_t leads = 0;
    std::size_t i = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '\'' || c == '"' || c == '`') {
            const std::size_t after = skip_quoted(t, i);
            if (after != i) {
                i = after;
                continue;
            }
            ++i;
            continue;
        }
        if (!is_space(c) && (i == 0 || is_space(t[i - 1]))) {
            // A file or folder name is an object, not words: ".env.example" holds no "example".
            std::size_t end = i;
            while (end < t.size() && !is_space(t[end])) ++end;
            const std::string_view token = t.substr(i, end - i);
            const bool path = is_path_like(token);
            // A hyphenated name ("feature-x", "old-feature") is a name, not words; a phrase
            // written with a hyphen ("trade-off") is still read.
            bool name = false;
            for (std::size_t h = 1; !path && h + 1 < token.size(); ++h) {
                if (token[h] == '-' && is_word_byte(static_cast<unsigned char>(token[h - 1])) &&
                    is_word_byte(static_cast<unsigned char>(token[h + 1]))) {
                    const Entry* en = is_word_byte(static_cast<unsigned char>(c)) ? match_at(t, i) : nullptr;
                    name = en == nullptr || en->text.find('-') == std::string_view::npos;
                    break;
                }
            }
            if (path || name) {
                s.path = s.path || path;
                if (!head_found) {
                    head_found = true;
                    s.head = 0;
                }
                i = end;
                continue;
            }
        }
        // Inside a hyphenated name ("feature-x", "--grep=fix") no word starts.
        const bool word_start = is_word_byte(static_cast<unsigned char>(c)) &&
                                (i == 0 || (!is_word_byte(static_cast<unsigned char>(t[i - 1])) &&
                                            t[i - 1] != '-' && t[i - 1] != '='));
        if (!word_start) {
            ++i;
            continue;
        }
        const Entry* en = match_at(t, i);
        std::size_t end = i + 1;
        while (end < t.size() && is_word_byte(static_cast<unsigned char>(t[end]))) ++end;
        if (en != nullptr) {
            s.all |= en->flags;
            end = std::max(end, i + en->text.size());
        }
        if (!head_found) {
            if (en != nullptr && (en->flags & kLead) != 0 && leads < 6) {
                ++leads;
            } else {
                head_found = true;
                s.head = en != nullptr ? en->flags : 0;
            }
        }
        i = end;
    }
    return s;
}

}  // namespace

Kind classify_quick(std::string_view lowered) {
    std::string_view t = trim(lowered);
    // Some clients send the whole prompt in quotes; what is quoted inside a prompt is material,
    // but a prompt that is one quotation is the request itself.
    if (t.size() > 2 && t.front() == '"' && t.back() == '"' && t.find('"', 1) == t.size() - 1) {
        t = trim(t.substr(1, t.size() - 2));
    }
    if (t.empty()) return Kind::None;
    const Scan s = scan(t);
    if ((s.all & kTask) != 0) return Kind::Task;
    if (is_literal_command(t)) return Kind::Command;
    if ((s.all & (kProblem | kSoft)) != 0) return Kind::Task;
    const bool one_line = t.find('\n') == std::string_view::npos;
    if (one_line) {
        if ((s.all & kAbout) != 0) return Kind::AboutAssistant;
        if ((s.head & kVerb) != 0) return Kind::FilesRequest;
        if ((s.head & kMake) != 0) {
            // "create a folder called tmp", not "create a file with a helper that ...".
            if ((s.all & kPlace) != 0) return Kind::FilesRequest;
        } else if ((s.head & kVerbWeak) != 0 && ((s.all & kObject) != 0 || s.path)) {
            return Kind::FilesRequest;
        }
    }
    if ((s.all & kShellWord) != 0) return Kind::ShellWords;
    return Kind::None;
}

std::string_view strip_injected_blocks(std::string_view text) {
    for (;;) {
        while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
        if (text.size() < 3 || text[0] != '<') return text;
        std::size_t n = 1;
        auto name_byte = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-' || c == '.' || c == ':';
        };
        if (!((text[1] >= 'a' && text[1] <= 'z') || (text[1] >= 'A' && text[1] <= 'Z') || text[1] == '_')) {
            return text;
        }
        while (n < text.size() && name_byte(text[n])) ++n;
        const std::string_view name = text.substr(1, n - 1);
        // Attributes may follow the name ("<file path=\"a.txt\">"); the tag ends at the first '>'.
        if (n < text.size() && text[n] != '>' && !is_space(text[n])) return text;
        const std::size_t open_end = text.find('>', n);
        if (open_end == std::string_view::npos) return text;
        std::size_t close = open_end + 1;
        for (;;) {
            close = text.find("</", close);
            if (close == std::string_view::npos) return text;
            const std::size_t after = close + 2 + name.size();
            if (text.compare(close + 2, name.size(), name) == 0 && after < text.size() &&
                text[after] == '>') {
                text.remove_prefix(after + 1);
                break;
            }
            close += 2;
        }
    }
}

}  // namespace tollmark::evidence
