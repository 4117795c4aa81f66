// Reading and writing chat-completion requests, the work done on every forwarded request.
// Two bodies: a long agent conversation of about 150 KB (code with escapes, non-ASCII prose,
// tool definitions and calls, extra keys) and a small chat request of about 1 KB.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "json/writer.hpp"
#include "types/chat.hpp"

namespace tollmark {
namespace {

const char* const kProse[] = {
    "the",
    "function",
    "returns",
    "a",
    "value",
    "when",
    "called",
    "with",
    "an",
    "empty",
    "list",
    "and",
    "otherwise",
    "fails",
    "because",
    "of",
    "größe",
    "naïve",
    "café",
    "façade",
    "日本語の",
    "テキスト",
    "для",
    "проверки",
    "🚀",
    "✅",
    "résumé",
    "über",
    "path/to/src/main.cpp",
    "line",
    "42",
    "error:",
    "expected",
    "`;`",
    "before",
    "token",
    "please",
    "fix",
    "it",
};

const char* const kCode[] = {
    "#include <vector>",
    "int main(int argc, char** argv) {",
    "    std::vector<int> v{1, 2, 3};",
    "    for (auto& x : v) { x *= 2; }",
    "    printf(\"%d\\n\", v[0]);",
    "    return 0;",
    "}",
    "const s = \"C:\\\\Users\\\\dev\\\\file.txt\";",
    "\tif (a < b && c > d) return;",
    "// TODO: handle the \"empty\" case",
};

// Appends `text` as a JSON string's contents.
void put_text(std::string& out, std::string_view text) { json::append_escaped(out, text); }

std::string prose(std::mt19937& rng, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (i) s += (rng() % 23 == 0) ? ".\n" : " ";
        s += kProse[rng() % std::size(kProse)];
    }
    return s;
}

std::string code(std::mt19937& rng, int lines) {
    std::string s = "```cpp\n";
    for (int i = 0; i < lines; ++i) {
        s += kCode[rng() % std::size(kCode)];
        s += '\n';
    }
    return s + "```\n";
}

std::string large_body(std::size_t target) {
    std::mt19937 rng(7);
    std::string s = R"({"model":"gpt-4o-2024-08-06","messages":[{"role":"system","content":")";
    put_text(s, prose(rng, 400) + "\n" + code(rng, 20));
    s += R"("})";
    int turn = 0;
    while (s.size() + 1200 < target) {
        ++turn;
        s += ',';
        switch (turn % 4) {
            case 1:
                s += R"({"role":"user","content":")";
                put_text(s, prose(rng, 60 + rng() % 120) + "\n" + code(rng, 5 + rng() % 25));
                s += R"("})";
                break;
            case 2:
                s += R"({"role":"assistant","content":")";
                put_text(s, prose(rng, 80 + rng() % 200));
                s +=
                    R"(","tool_calls":[{"id":"call_)" + std::to_string(turn) +
                    R"(","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"src/main.cpp\",\"lines\":[1,200]}"}}]})";
                break;
            case 3:
                s +=
                    R"({"role":"tool","tool_call_id":"call_)" + std::to_string(turn - 1) + R"(","content":")";
                put_text(s, code(rng, 30 + rng() % 40));
                s += R"("})";
                break;
            default:
                s += R"({"role":"user","content":[{"type":"text","text":")";
                put_text(s, prose(rng, 40));
                s +=
                    R"("},{"type":"image_url","image_url":{"url":"https://example.com/screenshot.png","detail":"high"}}],"name":"dev"})";
        }
    }
    s +=
        R"(],"temperature":0.2,"top_p":0.95,"max_tokens":4096,"stream":true,"stream_options":{"include_usage":true},)"
        R"("tools":[{"type":"function","function":{"name":"read_file","description":"Read a file of the workspace",)"
        R"("parameters":{"type":"object","properties":{"path":{"type":"string"},"lines":{"type":"array","items":)"
        R"({"type":"integer"}}},"required":["path"]}}},{"type":"function","function":{"name":"run","description":)"
        R"("Run a shell command","parameters":{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"]}}}],)"
        R"("tool_choice":"auto","stop":["<|end|>"],"user":"dev-42","seed":1234,"metadata":{"session":"abc","attempt":1}})";
    return s;
}

std::string small_body() {
    std::mt19937 rng(3);
    std::string s =
        R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a helpful assistant."},)"
        R"({"role":"user","content":")";
    put_text(s, prose(rng, 120));
    s += R"("}],"temperature":0.7,"max_tokens":256,"stream":false,"user":"u-1"})";
    return s;
}

const std::string& body(int which) {
    static const std::string large = large_body(150 * 1024);
    static const std::string small = small_body();
    return which == 0 ? large : small;
}

void set_label(benchmark::State& state, const std::string& b) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(b.size()));
    state.SetLabel(std::to_string(b.size()) + " bytes");
}

void BM_Read(benchmark::State& state) {
    const std::string& b = body(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto req = read_chat_request(b);
        if (!req) state.SkipWithError(req.error().message.c_str());
        benchmark::DoNotOptimize(req);
    }
    set_label(state, b);
}

void BM_Write(benchmark::State& state) {
    const std::string& b = body(static_cast<int>(state.range(0)));
    auto req = read_chat_request(b);
    if (!req) {
        state.SkipWithError(req.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        std::string out = write_chat_request(*req);
        benchmark::DoNotOptimize(out);
    }
    set_label(state, b);
}

void BM_ReadWrite(benchmark::State& state) {
    const std::string& b = body(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto req = read_chat_request(b);
        if (!req) {
            state.SkipWithError(req.error().message.c_str());
            break;
        }
        std::string out = write_chat_request(*req);
        benchmark::DoNotOptimize(out);
    }
    set_label(state, b);
}

// Argument 0: the ~150 KB conversation; 1: the ~1 KB request.
BENCHMARK(BM_Read)->Arg(0)->Arg(1);
BENCHMARK(BM_Write)->Arg(0)->Arg(1);
BENCHMARK(BM_ReadWrite)->Arg(0)->Arg(1);

}  // namespace
}  // namespace tollmark
