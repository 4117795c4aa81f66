"""Chat-completion request bodies for the load benchmark: ~1 KB and ~150 KB conversations with
system, user and assistant turns carrying prose, code, a diff and a file listing (quotes,
newlines, tabs and a few non-ASCII characters, so the JSON has real escapes to read and write).
Deterministic: the same bytes on every run."""
import json

SYSTEM = ("You are a careful senior engineer helping in a C++ and Python code base. Answer with "
          "working code, explain trade-offs briefly, and say so when you are unsure.")

SMALL_USER_1 = ("Our config loader reads the whole YAML file with std::ifstream into a std::string "
                "and then parses it. Files are small, but the function throws on a missing key and "
                "the caller catches everything. Is that a problem?")

SMALL_ASSISTANT = ("Reading small files whole is fine. The catch-all is the weak spot: it hides "
                   "programming errors behind \"config invalid\". Return a std::expected<Config, "
                   "Error> from the loader and let the caller print the reason.")

SMALL_USER_2 = ("Thanks. Can you sketch that signature and show how the caller reports the error "
                "with the file name and line number?")

CPP_SNIPPET = r'''```cpp
// Reads "path" and returns the parsed configuration, or the first error with its position.
std::expected<Config, ConfigError> load_config(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(ConfigError::io(path, errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
        return std::unexpected(ConfigError::parse(path, e.mark.line + 1, e.mark.column + 1, e.msg));
    }
    Config c;
    if (auto s = root["server"]) {
        c.server.bind = s["bind"].as<std::string>("127.0.0.1:8080");
        c.server.timeout = std::chrono::seconds(s["timeout_secs"].as<int>(120));
    }
    for (const auto& u : root["upstreams"]) {
        UpstreamConfig up;
        up.name = u["name"].as<std::string>();
        up.url = u["url"].as<std::string>();
        if (u["models"]) up.models = u["models"].as<std::vector<std::string>>();
        c.upstreams.push_back(std::move(up));
    }
    return c;
}
```
'''

PY_SNIPPET = r'''```python
def summarise(rows: list[dict[str, str]], key: str = "latency_ms") -> dict[str, float]:
    """Median and 99th percentile of one column; rows without the column are skipped."""
    values = sorted(float(r[key]) for r in rows if r.get(key) not in (None, ""))
    if not values:
        raise ValueError(f"no values for {key!r}")
    def pct(p: float) -> float:
        i = min(len(values) - 1, max(0, round(p / 100 * (len(values) - 1))))
        return values[i]
    return {"p50": pct(50), "p99": pct(99), "n": float(len(values))}

if __name__ == "__main__":
    import csv, sys
    with open(sys.argv[1], newline="") as f:
        print(summarise(list(csv.DictReader(f))))
```
'''

DIFF_SNIPPET = '''```diff
--- a/src/server/relay.cpp
+++ b/src/server/relay.cpp
@@ -41,9 +41,12 @@ awaitable<void> relay(Stream& from, Stream& to) {
-    std::string buf;
-    buf.resize(4096);
+    // One buffer per relay, reused for every read: no allocation per chunk.
+    std::array<char, 16 * 1024> buf;
     for (;;) {
-        auto n = co_await from.read_some(buffer(buf));
+        auto [ec, n] = co_await from.async_read_some(buffer(buf), as_tuple(use_awaitable));
+        if (ec == error::eof) break;
+        if (ec) co_return fail(ec, "read");
         co_await async_write(to, buffer(buf.data(), n));
     }
```
'''

LISTING = "\n".join(
    f"-rw-r--r--  1 dev dev {1200 + 37 * i:>6}  Mar {1 + i % 28:>2} 10:{i % 60:02d}  src/module_{i:02d}/part_{i:03d}.cpp"
    for i in range(24))

PROSE = ("The benchmark numbers moved after the change, but not where we expected: p50 improved "
         "by a few microseconds while p99 got worse under thirty-two connections. The naïve reading "
         "is that the new buffer is too large; the likelier one is that the allocator now returns "
         "memory to the system between requests and pays for it again on the next burst. "
         "Could you look at the relay loop and the allocation pattern → and suggest what to measure "
         "next, with the exact commands?\t(We run everything on a two-core VM.)")


def small_body(model, stream=False):
    body = {
        "model": model,
        "messages": [
            {"role": "system", "content": SYSTEM},
            {"role": "user", "content": SMALL_USER_1},
            {"role": "assistant", "content": SMALL_ASSISTANT},
            {"role": "user", "content": SMALL_USER_2},
        ],
        "temperature": 0.2,
        "max_tokens": 512,
        "stream": stream,
    }
    if stream:
        body["stream_options"] = {"include_usage": True}
    return json.dumps(body, ensure_ascii=False).encode()


def large_body(model, target_bytes=150 * 1024):
    messages = [{"role": "system", "content": SYSTEM}]
    blocks = [CPP_SNIPPET, PY_SNIPPET, DIFF_SNIPPET, "```\n" + LISTING + "\n```\n"]
    turn = 0
    while len(json.dumps(messages, ensure_ascii=False).encode()) < target_bytes - 4096:
        block = blocks[turn % len(blocks)].replace("part_", f"part{turn}_").replace("p99", f"p99 (run {turn})")
        messages.append({"role": "user", "content": f"Step {turn + 1}. {PROSE}\n\n{block}"})
        messages.append({"role": "assistant", "content":
                         f"For step {turn + 1}: {SMALL_ASSISTANT} Then re-run the same load and compare "
                         f"p50 and p99 per connection count.\n\n{blocks[(turn + 1) % len(blocks)]}"})
        turn += 1
    messages.append({"role": "user", "content": SMALL_USER_2})
    body = {"model": model, "messages": messages, "temperature": 0.2, "max_tokens": 1024, "stream": False}
    return json.dumps(body, ensure_ascii=False).encode()
