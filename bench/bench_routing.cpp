// Routing decisions on the request path: keyword classification, local truncation and
// upstream resolution.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "intent/classifier.hpp"
#include "intent/truncate.hpp"

namespace tollmark {
namespace {

// Words that hold no keyword, so that a message built from them makes every one of the
// keyword searches run over the whole text (the slowest case).
constexpr std::string_view kWords[] = {
    "Lorem",   "ipsum",  "dolor",      "sit", "amet,",  "consectetur", "adipiscing", "elit",  "sed",    "do",
    "eiusmod", "tempor", "incididunt", "ut",  "labore", "et",          "dolore",     "magna", "aliqua."};
constexpr std::string_view kWideWords[] = {"Grüße",  "Ärger", "Straße",   "ΟΔΟΣ", "Привет",
                                           "façade", "naïve", "İstanbul", "—",    "“quoted”"};

// `wide_every`: one word in that many is non-ASCII (0: pure ASCII).
std::string filler(std::size_t bytes, std::size_t wide_every) {
    std::string s;
    s.reserve(bytes + 32);
    std::size_t i = 0;
    while (s.size() < bytes) {
        if (wide_every != 0 && i % wide_every == wide_every - 1) {
            s += kWideWords[(i / wide_every) % std::size(kWideWords)];
        } else {
            s += kWords[i % std::size(kWords)];
        }
        s += (i % 13 == 12) ? '\n' : ' ';
        ++i;
    }
    return s;
}

ChatMessage message(MessageRole role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content.value = std::move(text);
    return m;
}

void classify(benchmark::State& state, std::size_t wide_every, std::string_view tail) {
    std::string text = filler(20 * 1024, wide_every);
    text += tail;
    const std::vector<ChatMessage> msgs = {message(MessageRole::System, "You are helpful."),
                                           message(MessageRole::User, text)};
    const auto first = FastClassifier::classify_fast(msgs);
    if (tail.empty() && first.reasoning != "No patterns matched, using default") {
        state.SkipWithError("filler text matched a keyword");
        return;
    }
    for (auto _ : state) {
        auto r = FastClassifier::classify_fast(msgs);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// No keyword anywhere: the whole text is searched.
void BM_Classify20KAsciiNoMatch(benchmark::State& s) { classify(s, 0, ""); }
// Prose with an occasional accented word or dash (one word in 60).
void BM_Classify20KMostlyAsciiNoMatch(benchmark::State& s) { classify(s, 60, ""); }
// Every fourth word non-ASCII: the whole text goes through ICU.
void BM_Classify20KNonAsciiNoMatch(benchmark::State& s) { classify(s, 4, ""); }
// A match in the last group, at the very end.
void BM_Classify20KAsciiLateMatch(benchmark::State& s) { classify(s, 0, "EXPLAIN"); }
void BM_Classify20KNonAsciiLateMatch(benchmark::State& s) { classify(s, 4, "EXPLAIN"); }
BENCHMARK(BM_Classify20KAsciiNoMatch);
BENCHMARK(BM_Classify20KMostlyAsciiNoMatch);
BENCHMARK(BM_Classify20KNonAsciiNoMatch);
BENCHMARK(BM_Classify20KAsciiLateMatch);
BENCHMARK(BM_Classify20KNonAsciiLateMatch);

// Typical requests of a coding session: the user's words are short, what the client injects
// ahead of them is not (qwen-code sends about 9 KB of reminders in the user message).
ContentPart text_part(std::string text) {
    ContentPart p;
    p.type = ContentPart::Type::Text;
    p.text = std::move(text);
    return p;
}

std::string reminder(std::size_t bytes) {
    return "<system-reminder>\n" + filler(bytes, 0) + "build, test, ls -la, run scripts\n</system-reminder>";
}

void classify_typical(benchmark::State& state, std::vector<ChatMessage> msgs) {
    for (auto _ : state) {
        auto r = FastClassifier::classify_fast(msgs);
        benchmark::DoNotOptimize(r);
    }
}

// A short prompt alone.
void BM_ClassifyTypicalPrompt(benchmark::State& s) {
    classify_typical(s, {message(MessageRole::System, "You are helpful."),
                         message(MessageRole::User, "Which branch am I on? Show me the last 5 commits")});
}
// The same words after three reminder parts of 3 KB each.
void BM_ClassifyAgentPrompt(benchmark::State& s) {
    ChatMessage user;
    user.role = MessageRole::User;
    user.content.value = std::vector<ContentPart>{
        text_part(reminder(3000)), text_part(reminder(3000)), text_part(reminder(3000)),
        text_part("Which branch am I on? Show me the last 5 commits")};
    classify_typical(s, {message(MessageRole::System, filler(27 * 1024, 0)), std::move(user)});
}
// A task of a paragraph: too long for a quick request, searched for a group of work.
void BM_ClassifyParagraphTask(benchmark::State& s) {
    classify_typical(s,
                     {message(MessageRole::User, filler(1500, 60) + " Please explain why the build fails.")});
}
BENCHMARK(BM_ClassifyTypicalPrompt);
BENCHMARK(BM_ClassifyAgentPrompt);
BENCHMARK(BM_ClassifyParagraphTask);

void BM_UnicodeLowercase20K(benchmark::State& state) {
    const std::string text = filler(20 * 1024, 4);
    for (auto _ : state) {
        auto r = unicode_lowercase(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnicodeLowercase20K);

// 500 messages: a system prompt, then user/assistant turns of 100 to 2,000 bytes.
std::vector<ChatMessage> conversation() {
    std::vector<ChatMessage> msgs;
    msgs.push_back(message(MessageRole::System, std::string(1500, 's')));
    for (std::size_t i = 1; i < 500; ++i) {
        const auto role = (i % 2 == 1) ? MessageRole::User : MessageRole::Assistant;
        msgs.push_back(message(role, std::string(100 + (i * 137) % 1900, 'm')));
    }
    return msgs;
}

// The arg is llm.max_context: the default keeps a handful of messages, a huge one keeps all.
void BM_Truncate500Messages(benchmark::State& state) {
    const auto msgs = conversation();
    const std::uint64_t budget = static_cast<std::uint64_t>(state.range(0)) * 3 / 4;
    std::size_t kept = 0;
    for (auto _ : state) {
        auto out = truncate_for_local(msgs, budget);
        kept = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_Truncate500Messages)->Arg(8192)->Arg(1 << 20);

// An agent's tool loop: a 10 KB system prompt, 20 tool definitions, 40 older turns and a
// call with its result after the question. The arg is llm.max_context.
void BM_CutAgentToolLoop(benchmark::State& state) {
    std::vector<ChatMessage> msgs = {message(MessageRole::System, std::string(10000, 's'))};
    for (int i = 0; i < 40; ++i) {
        msgs.push_back(
            message(i % 2 == 0 ? MessageRole::User : MessageRole::Assistant, std::string(800, 'm')));
    }
    msgs.push_back(message(MessageRole::User, "list the files here"));
    ChatMessage call = message(MessageRole::Assistant, "");
    call.tool_calls = std::vector<ToolCall>{{"c1", "function", {"list_directory", R"({"path":"."})"}}};
    msgs.push_back(call);
    ChatMessage result = message(MessageRole::Tool, std::string(2000, 'r'));
    result.tool_call_id = "c1";
    msgs.push_back(result);
    std::vector<Tool> tools(20);
    for (auto& t : tools) {
        t.type = "function";
        t.function.name = "tool";
        t.function.parameters = RawJson{std::string(600, 'p')};
    }
    const std::optional<std::vector<Tool>> sent = tools;
    const std::uint64_t budget = static_cast<std::uint64_t>(state.range(0)) * 3 / 4;
    std::size_t kept = 0;
    for (auto _ : state) {
        auto cut = cut_for_local(msgs, sent, budget);
        kept = cut.kept.size();
        benchmark::DoNotOptimize(cut);
    }
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_CutAgentToolLoop)->Arg(8192)->Arg(32768);

Config routing_config() {
    Config c;
    for (int u = 0; u < 5; ++u) {
        UpstreamConfig up;
        up.name = "upstream-" + std::to_string(u);
        up.url = "https://" + up.name + ".example/v1";
        if (u % 2 == 0) up.api_key = "sk-" + std::to_string(u);
        for (int m = 0; m < 6; ++m) up.models.push_back("model-" + std::to_string(u * 6 + m));
        c.upstreams.push_back(std::move(up));
    }
    for (int p = 0; p < 4; ++p) {
        c.api_key_profiles.push_back(
            {"profile-" + std::to_string(p),
             "client-key-" + std::to_string(p),
             {"missing", "upstream-" + std::to_string(4 - p), "upstream-" + std::to_string(p)}});
    }
    return c;
}

void BM_ResolveProfileRoute(benchmark::State& state) {
    const Config c = routing_config();
    const auto value = client_authorization_value("Bearer client-key-3");
    for (auto _ : state) {
        const auto token = client_token(value);
        auto sel = c.resolve_upstream("model-19", token);
        auto name = profile_name(c, token);
        auto auth = outgoing_auth(sel, value);
        benchmark::DoNotOptimize(sel);
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(auth);
    }
}
BENCHMARK(BM_ResolveProfileRoute);

void BM_ResolveModelRoute(benchmark::State& state) {
    const Config c = routing_config();
    for (auto _ : state) {
        auto sel = c.resolve_upstream("model-29", std::nullopt);
        auto auth = outgoing_auth(sel, std::nullopt);
        benchmark::DoNotOptimize(sel);
        benchmark::DoNotOptimize(auth);
    }
}
BENCHMARK(BM_ResolveModelRoute);

}  // namespace
}  // namespace tollmark
