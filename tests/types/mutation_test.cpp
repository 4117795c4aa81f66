// Damaged bodies: thousands of small edits of a valid request. None may crash the reader; an
// accepted one must write back to JSON that reads back equal; and whether a refusal is a syntax
// error must agree with a complete JSON parser (simdjson's DOM parser, used here as the judge).
#include <gtest/gtest.h>

#include <simdjson.h>

#include <random>
#include <string>

#include "types/chat.hpp"

namespace tollmark {
namespace {

const std::string kSeed =
    R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be brief.\nReally. Long enough for )"
    R"(the block scans:\n```\nif (s == \"a\\b\") {\n\treturn \u00e9;\n}\n```\nAnd \ud83d\ude80 )"
    R"(more text\/more \"quotes\" and a tab\there, then the end of a fairly long instruction."},)"
    R"({"role":"user","content":[{"type":"text","text":"größe \"q\" \u00e9\ud83d\ude80"},)"
    R"({"type":"image_url","image_url":{"url":"https://x/y.png","detail":"low"}}],"name":"n"},)"
    R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":)"
    R"({"name":"f","arguments":"{\"a\":[1,2]}"}}],"x":{"k":[true,false,null,-1.5e3]}},)"
    R"({"role":"tool","content":"ok","tool_call_id":"c1"}],"temperature":0.7,"top_p":1,)"
    R"("max_tokens":100,"stream":false,"stream_options":{"include_usage":true},"tools":[{"type":)"
    R"("function","function":{"name":"f","description":"d","parameters":{"type":"object"}}}],)"
    R"("tool_choice":{"type":"function","function":{"name":"f"}},"stop":["\n"],"user":"u","seed":7})";

// Bytes that tend to make interesting damage: structure, literals, escapes, broken UTF-8.
const char kBytes[] = "{}[],:\"\\0123456789-.eEtrufalsn \t\n/\xff\xc3\xa9\x01uU";

std::string mutate(std::string s, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < edits && !s.empty(); ++i) {
        const std::size_t at = rng() % s.size();
        const char byte = kBytes[rng() % (sizeof kBytes - 1)];
        switch (rng() % 5) {
            case 0: s[at] = byte; break;
            case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
            case 2: s.erase(at, 1 + rng() % 4); break;
            case 3: s.resize(at); break;
            default: {  // copy a piece of the body elsewhere, e.g. a key given twice
                const std::size_t from = rng() % s.size();
                s.insert(at, s.substr(from, 1 + rng() % 24));
            }
        }
    }
    return s;
}

TEST(Mutation, DamagedBodiesAreHandledSoundly) {
    ASSERT_TRUE(read_chat_request(kSeed)) << "the seed itself must be accepted";
    simdjson::dom::parser judge;
    std::mt19937 rng(12345);
    int accepted = 0, shape = 0, syntax = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string body = mutate(kSeed, rng);
        auto req = read_chat_request(body);

        simdjson::dom::element ignored;
        const auto verdict = judge.parse(body).get(ignored);
        // The judge refuses integers beyond 64 bits, which are JSON; leave those cases out.
        const bool judged = verdict != simdjson::NUMBER_ERROR;

        if (req) {
            ++accepted;
            if (judged) {
                EXPECT_EQ(verdict, simdjson::SUCCESS) << "accepted non-JSON: " << body;
            }
            const std::string out = write_chat_request(*req);
            auto again = read_chat_request(out);
            ASSERT_TRUE(again) << again.error().message << "\n  body: " << body << "\n  written: " << out;
            EXPECT_EQ(*again, *req) << "body: " << body;
            continue;
        }
        EXPECT_FALSE(req.error().message.empty());
        req.error().syntax ? ++syntax : ++shape;
        if (judged) {
            EXPECT_EQ(req.error().syntax, verdict != simdjson::SUCCESS)
                << req.error().message << " / " << simdjson::error_message(verdict) << "\n  body: " << body;
        }
    }
    // The edits must reach all three outcomes, or this test checks less than it claims.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(shape, 100);
    EXPECT_GT(syntax, 100);
}

}  // namespace
}  // namespace tollmark
