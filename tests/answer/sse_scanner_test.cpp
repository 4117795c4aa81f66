#include <gtest/gtest.h>

#include <random>

#include "answer/sse_scanner.hpp"
#include "answer/text.hpp"
#include "answer/usage.hpp"

namespace tollmark {
namespace {

struct Found {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> usages;
    SseUsageScanner scanner{
        [this](const Usage& u) { usages.emplace_back(u.prompt_tokens, u.completion_tokens); }};
};

TEST(SseScanner, LineRules) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expect;
    };
    const std::vector<Case> cases = {
        {"space after colon",
         "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n",
         {{10, 5}}},
        {"no space", "data:{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", {{1, 2}}},
        {"crlf", "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\n\r\n", {{3, 4}}},
        {"done and others skipped", "event: x\nid: 1\n: comment\ndata: [DONE]\n\n", {}},
        {"zeros ignored", "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n", {}},
        {"null completion", "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":null}}\n", {}},
        {"float", "data: {\"usage\":{\"prompt_tokens\":1.0,\"completion_tokens\":2}}\n", {}},
        {"negative", "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":2}}\n", {}},
        {"string", "data: {\"usage\":{\"prompt_tokens\":\"1\",\"completion_tokens\":2}}\n", {}},
        {"exponent", "data: {\"usage\":{\"prompt_tokens\":1e2,\"completion_tokens\":2}}\n", {}},
        {"one zero counts", "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":7}}\n", {{0, 7}}},
        {"unterminated", "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}", {}},
        {"bare CR is no line end",
         "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\rdata: x\n",
         {}},
        {"two spaces", "data:  {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", {{1, 2}}},
        {"trailing garbage", "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}} x\n", {}},
        {"escaped key", "data: {\"\\u0075sage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", {{1, 2}}},
        {"repeated usage restates the total",
         "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\ndata: "
         "{\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":2}}\n",
         {{1, 1}, {2, 2}}},
        {"the same total again is no news",
         "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\ndata: "
         "{\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n",
         {{2, 1}}},
        {"zeros after a total do not reset it",
         "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\ndata: "
         "{\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n",
         {{2, 1}}},
        {"json split over two data lines",
         "data: {\"usage\":\ndata: {\"prompt_tokens\":1,\"completion_tokens\":2}}\n",
         {}},
        {"not data", "Data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", {}},
    };
    for (const auto& c : cases) {
        Found f;
        f.scanner.feed(c.text);
        EXPECT_EQ(f.usages, c.expect) << c.name;
    }
}

TEST(SseScanner, ChunkingDoesNotMatter) {
    std::string stream;
    for (int i = 0; i < 50; ++i) {
        stream +=
            "data: {\"choices\":[{\"delta\":{\"content\":\"tok\\n " + std::to_string(i) + "\"}}]}\r\n\r\n";
        if (i % 7 == 0)
            stream += "data: {\"usage\":{\"prompt_tokens\":" + std::to_string(i + 1) +
                      ",\"completion_tokens\":3}}\n\n";
    }
    stream += "data: [DONE]\n\n";
    Found whole;
    whole.scanner.feed(stream);
    ASSERT_EQ(whole.usages.size(), 8u);
    std::mt19937 rng(42);
    for (int round = 0; round < 200; ++round) {
        Found f;
        std::size_t pos = 0;
        while (pos < stream.size()) {
            std::size_t n = std::uniform_int_distribution<std::size_t>(0, 40)(rng);
            f.scanner.feed(std::string_view(stream).substr(pos, n));
            pos += n;
        }
        EXPECT_EQ(f.usages, whole.usages) << "round " << round;
    }
}

// The line that ends a stream, in each API's spelling, and what only looks like one.
TEST(SseScanner, TerminalEvents) {
    struct Case {
        std::string text;
        bool terminal;
    };
    for (const Case& c : {
             Case{"data: [DONE]\n", true},
             Case{"data:[DONE]\r\n", true},
             Case{"event: response.completed\ndata: {}\n", true},
             Case{"event: response.failed\n", true},
             Case{"event: response.incomplete\n", true},
             Case{"event: message_stop\ndata: {\"type\":\"message_stop\"}\n", true},
             Case{"data: {\"type\":\"response.completed\",\"response\":{}}\n", true},
             Case{"data: {\"type\": \"message_stop\"}\n", true},
             Case{"data: [DONE]", false},  // the line has not ended yet
             Case{"data: {\"choices\":[{\"delta\":{\"content\":\"[DONE]\"}}]}\n", false},
             Case{"data: {\"delta\":\"event: message_stop\"}\n", false},
             Case{"data: {\"text\":\"{\\\"type\\\":\\\"response.completed\\\"}\"}\n", false},
             Case{"event: response.created\nevent: response.output_text.delta\n", false},
             Case{": comment [DONE]\n", false},
         }) {
        SCOPED_TRACE(c.text);
        SseUsageScanner scanner([](const Usage&) {});
        scanner.feed(c.text);
        EXPECT_EQ(scanner.terminal_seen(), c.terminal);
        // The same when the bytes arrive one at a time.
        SseUsageScanner bytewise([](const Usage&) {});
        for (char ch : c.text) bytewise.feed(std::string_view(&ch, 1));
        EXPECT_EQ(bytewise.terminal_seen(), c.terminal);
    }
}

TEST(SseScanner, UnfinishedLineIsBounded) {
    Found f;
    std::string junk(SseUsageScanner::kMaxPendingLine, 'x');
    f.scanner.feed(junk);
    EXPECT_EQ(f.scanner.pending_bytes(), SseUsageScanner::kMaxPendingLine);  // 65536 stay
    f.scanner.feed("y");
    EXPECT_EQ(f.scanner.pending_bytes(), 0u);  // 65537 are dropped
    // What follows up to the next LF is a line of its own; the next one is read normally.
    f.scanner.feed("zz\ndata: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n");
    EXPECT_EQ(f.usages.size(), 1u);
    // A long line that arrives whole with its LF is still read.
    Found g;
    std::string pad(70000, ' ');
    g.scanner.feed("data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}" + pad + "\n");
    EXPECT_EQ(g.usages.size(), 1u);
}

TEST(Usage, NonNegativeIntegersOnly) {
    auto u = read_usage(R"({"usage":{"prompt_tokens":12,"completion_tokens":18446744073709551615}})");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->prompt_tokens, 12u);
    EXPECT_EQ(u->completion_tokens, 18446744073709551615ull);
    auto f = read_usage(R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-3}})");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->prompt_tokens, 0u);
    EXPECT_EQ(f->completion_tokens, 0u);
    EXPECT_TRUE(read_usage("[1,2]"));
    EXPECT_FALSE(read_usage("<html>"));
    EXPECT_FALSE(read_usage(""));
    EXPECT_FALSE(read_usage("{\"a\":\"\xff\"}"));
}

// Each reader with the cache counts of its API: the counts are parts of prompt_tokens.
TEST(Usage, CacheTokensArePartsOfThePrompt) {
    using Reader = std::optional<StrictUsage> (*)(std::string_view);
    struct Case {
        const char* name;
        Reader read;
        std::string body;
        Usage want;
        bool prompt_ok = true;
        bool completion_ok = true;
    };
    const Case cases[] = {
        {"chat",
         read_usage_strict,
         R"({"usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":64}}})",
         {100, 5, 64, 0}},
        {"chat without details",
         read_usage_strict,
         R"({"usage":{"prompt_tokens":9,"completion_tokens":1}})",
         {9, 1, 0, 0}},
        {"chat with null details",
         read_usage_strict,
         R"({"usage":{"prompt_tokens":9,"completion_tokens":1,"prompt_tokens_details":null}})",
         {9, 1, 0, 0}},
        {"odd cached count",
         read_usage_strict,
         R"({"usage":{"prompt_tokens":9,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":-4}}})",
         {9, 1, 0, 0}},
        {"more cached than prompt is cut to the prompt",
         read_usage_strict,
         R"({"usage":{"prompt_tokens":9,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":50}}})",
         {9, 1, 9, 0}},
        {"responses",
         read_api_usage,
         R"({"usage":{"input_tokens":300,"input_tokens_details":{"cached_tokens":256},"output_tokens":7}})",
         {300, 7, 256, 0}},
        {"responses event",
         read_api_usage,
         R"({"type":"response.completed","response":{"usage":{"input_tokens":30,"output_tokens":2,)"
         R"("input_tokens_details":{"cached_tokens":3}}}})",
         {30, 2, 3, 0}},
        // input_tokens leaves the cache out: the prompt is the sum of the three.
        {"messages answer",
         read_messages_usage,
         R"({"type":"message","usage":{"input_tokens":12,"cache_creation_input_tokens":200,)"
         R"("cache_read_input_tokens":1000,"output_tokens":30}})",
         {1212, 30, 1000, 200}},
        {"messages answer without cache counts",
         read_messages_usage,
         R"({"usage":{"input_tokens":12,"output_tokens":3}})",
         {12, 3, 0, 0}},
        {"messages null cache counts",
         read_messages_usage,
         R"({"usage":{"input_tokens":12,"output_tokens":3,"cache_creation_input_tokens":null,)"
         R"("cache_read_input_tokens":null}})",
         {12, 3, 0, 0}},
        {"message_start event",
         read_messages_usage,
         R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":4,)"
         R"("cache_read_input_tokens":6,"output_tokens":1}}})",
         {10, 1, 6, 0}},
        {"messages without output",
         read_messages_usage,
         R"({"usage":{"input_tokens":12}})",
         {12, 0, 0, 0},
         true,
         false},
        {"messages with an odd input count",
         read_messages_usage,
         R"({"usage":{"input_tokens":"12","cache_read_input_tokens":5,"output_tokens":3}})",
         {5, 3, 5, 0},
         false,
         true},
        {"messages sum saturates",
         read_messages_usage,
         R"({"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":5,"output_tokens":3}})",
         {18446744073709551615ull, 3, 5, 0}},
        {"no usage at all", read_messages_usage, R"({"type":"message"})", {0, 0, 0, 0}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto u = c.read(c.body);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->usage, c.want);
        EXPECT_EQ(u->prompt_ok, c.prompt_ok);
        EXPECT_EQ(u->completion_ok, c.completion_ok);
    }
    EXPECT_FALSE(read_messages_usage("not json"));
    EXPECT_FALSE(read_messages_counts("{"));
}

// The stream's running total, one per change, in each of the three formats.
struct Totals {
    std::vector<Usage> seen;
    SseUsageScanner scanner;
    explicit Totals(UsageFormat f) : scanner([this](const Usage& u) { seen.push_back(u); }, f) {}
};

std::string messages_event(std::string_view type, std::string_view data) {
    return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

TEST(SseScanner, StreamTotals) {
    const std::string start = messages_event(
        "message_start",
        R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
        R"("usage":{"input_tokens":12,"cache_creation_input_tokens":200,"cache_read_input_tokens":1000,)"
        R"("output_tokens":1}}})");
    const std::string body =
        messages_event(
            "content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
        messages_event("ping", R"({"type": "ping"})") +
        messages_event(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"usage"}})") +
        messages_event("content_block_stop", R"({"type":"content_block_stop","index":0})");
    const std::string stop = messages_event("message_stop", R"({"type":"message_stop"})");
    auto delta = [](std::string_view usage) {
        return messages_event("message_delta",
                              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                              R"("usage":)" +
                                  std::string(usage) + "}");
    };
    struct Case {
        const char* name;
        UsageFormat format;
        std::string text;
        std::vector<Usage> want;
    };
    const Case cases[] = {
        {"messages: output from message_delta",
         UsageFormat::Messages,
         start + body + delta(R"({"output_tokens":30})") + stop,
         {{1212, 1, 1000, 200}, {1212, 30, 1000, 200}}},
        {"messages: message_delta repeats every count",
         UsageFormat::Messages,
         start + body +
             delta(R"({"input_tokens":12,"cache_creation_input_tokens":200,"cache_read_input_tokens":1000,)"
                   R"("output_tokens":30})") +
             stop,
         {{1212, 1, 1000, 200}, {1212, 30, 1000, 200}}},
        {"messages: zeros in message_delta keep what message_start said",
         UsageFormat::Messages,
         start +
             delta(R"({"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
                   R"("output_tokens":30})") +
             stop,
         {{1212, 1, 1000, 200}, {1212, 30, 1000, 200}}},
        // A server that only learns the prompt's size at the end, or that runs tools between
        // turns, states a larger count in message_delta.
        {"messages: counts that grow in message_delta",
         UsageFormat::Messages,
         messages_event(
             "message_start",
             R"({"type":"message_start","message":{"usage":{"input_tokens":0,"output_tokens":0}}})") +
             delta(R"({"input_tokens":40,"cache_read_input_tokens":8,"output_tokens":5})") +
             delta(R"({"output_tokens":9})") + stop,
         {{48, 5, 8, 0}, {48, 9, 8, 0}}},
        {"messages: only output counts",
         UsageFormat::Messages,
         delta(R"({"output_tokens":9})"),
         {{0, 9, 0, 0}}},
        {"messages: a chat usage object is not read",
         UsageFormat::Messages,
         "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n\n",
         {}},
        {"chat: cached tokens",
         UsageFormat::Chat,
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":5,"
         "\"prompt_tokens_details\":{\"cached_tokens\":64}}}\n\ndata: [DONE]\n\n",
         {{100, 5, 64, 0}}},
        {"chat: a running count in every chunk",
         UsageFormat::Chat,
         "data: {\"choices\":[{\"delta\":{}}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":1}}\n\n"
         "data: {\"choices\":[{\"delta\":{}}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":2}}\n\n"
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":2}}\n\n",
         {{10, 1, 0, 0}, {10, 2, 0, 0}}},
        {"api: responses stream",
         UsageFormat::Api,
         "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n"
         "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
         "{\"input_tokens\":30,\"input_tokens_details\":{\"cached_tokens\":3},\"output_tokens\":2}}}\n\n",
         {{30, 2, 3, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Totals whole(c.format);
        whole.scanner.feed(c.text);
        EXPECT_EQ(whole.seen, c.want);
        EXPECT_EQ(whole.scanner.usage(), c.want.empty() ? Usage{} : c.want.back());
        EXPECT_EQ(whole.scanner.usage_seen(), !c.want.empty());
        Totals bytewise(c.format);
        for (char ch : c.text) bytewise.scanner.feed(std::string_view(&ch, 1));
        EXPECT_EQ(bytewise.seen, c.want);
    }
    // The message's end is the stream's end, and a message_stop in a text is not.
    Totals t(UsageFormat::Messages);
    t.scanner.feed(start + body);
    EXPECT_FALSE(t.scanner.terminal_seen());
    t.scanner.feed(delta(R"({"output_tokens":30})") + stop);
    EXPECT_TRUE(t.scanner.terminal_seen());
}

TEST(TextHelpers, StatusAndLossyUtf8) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
    EXPECT_EQ(utf8_lossy("context \xff too long \xe2\x86\x92 \xe2\x86"),
              "context \xef\xbf\xbd too long \xe2\x86\x92 \xef\xbf\xbd");
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"),
              "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate is not UTF-8
}

// Runs filter() over `text` cut into pieces at `cuts`, and returns what would be relayed, the
// held bytes flushed at the end as the tap does.
std::string filtered(const std::string& text, const std::vector<std::size_t>& cuts, Found& f) {
    std::string out;
    std::size_t from = 0;
    auto piece = [&](std::size_t to) {
        std::string chunk = text.substr(from, to - from);
        f.scanner.filter(chunk);
        out += chunk;
        from = to;
    };
    for (std::size_t c : cuts) piece(c);
    piece(text.size());
    out += f.scanner.take_held();
    return out;
}

// The closing usage-only event goes; every other byte stays, however the stream is cut.
TEST(SseScannerFilter, DropsOnlyTheUsageOnlyEvent) {
    const std::string usage =
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}";
    const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}],\"usage\":null}";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
        std::size_t counted = 0;  // usage events read
    };
    const std::vector<Case> cases = {
        {"usual", delta + "\n\n" + usage + "\n\ndata: [DONE]\n\n", delta + "\n\ndata: [DONE]\n\n", 1},
        {"crlf", delta + "\r\n\r\n" + usage + "\r\n\r\ndata: [DONE]\r\n\r\n",
         delta + "\r\n\r\ndata: [DONE]\r\n\r\n", 1},
        // The event's other lines were relayed already; its blank line stays to end it.
        {"event with an id", "id: 7\n" + usage + "\n\n", "id: 7\n\n", 1},
        {"last thing in the stream", delta + "\n\n" + usage + "\n\n", delta + "\n\n", 1},
        {"without its blank line", usage + "\ndata: [DONE]\n\n", "data: [DONE]\n\n", 1},
        {"usage with choices stays", delta + "\n\n", delta + "\n\n"},
        {"null usage stays", "data: {\"choices\":[],\"usage\":null}\n\n",
         "data: {\"choices\":[],\"usage\":null}\n\n"},
        {"error body stays", "{\"error\":{\"message\":\"no\"}}", "{\"error\":{\"message\":\"no\"}}"},
        {"unfinished usage line is relayed at the end", usage, usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Found whole;
        EXPECT_EQ(filtered(c.in, {}, whole), c.out);
        EXPECT_EQ(whole.usages.size(), c.counted);
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < c.in.size(); ++i) every.push_back(i);
        Found bytewise;
        EXPECT_EQ(filtered(c.in, every, bytewise), c.out);
        EXPECT_EQ(bytewise.usages, whole.usages);
    }
}

TEST(SseScannerFilter, HoldsOnlyTheUnfinishedLine) {
    Found f;
    std::string chunk = "data: {\"choices\":[{\"delta\":{}}]}\n\ndata: {\"cho";
    f.scanner.filter(chunk);
    EXPECT_EQ(chunk, "data: {\"choices\":[{\"delta\":{}}]}\n\n");
    EXPECT_EQ(f.scanner.pending_bytes(), 11u);  // data: {"cho
    // A line too long to hold goes on at once, and its rest is never dropped.
    std::string longline = "data: " + std::string(SseUsageScanner::kMaxPendingLine, 'x');
    Found g;
    std::string piece = longline;
    g.scanner.filter(piece);
    EXPECT_EQ(piece, longline);
    EXPECT_EQ(g.scanner.pending_bytes(), 0u);
}

}  // namespace
}  // namespace tollmark
