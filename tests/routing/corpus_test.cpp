// Routing quality on the labelled corpus: a change that sends work the local model cannot do
// to it, or loses the user's turn on the way, fails here.
#include "corpus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "intent/classifier.hpp"

namespace tollmark::routing_corpus {
namespace {

const std::filesystem::path kCorpus = std::filesystem::path(TOLLMARK_SOURCE_DIR) / "bench/routing/corpus";

std::string misses(const Score& s) {
    std::string out;
    for (const auto& m : s.misses) out += "\n  " + m.name + ": " + m.detail;
    return out;
}

TEST(RoutingCorpus, EachPartMeetsTheTargets) {
    for (const char* part : {"tuning", "aside"}) {
        SCOPED_TRACE(part);
        auto samples = load_part(kCorpus / part);
        ASSERT_TRUE(samples.has_value()) << samples.error();
        ASSERT_FALSE(samples->empty());
        const Score s = score(Config{}, *samples);
        EXPECT_GE(s.precision(), 0.95) << misses(s);
        EXPECT_GE(s.recall(), 0.7) << misses(s);
        EXPECT_EQ(s.incomplete, 0u) << misses(s);
    }
}

// qwen-code puts about 9 KB of reminders (skills, tools, the date) ahead of the user's words:
// the classification is the one of the words alone.
TEST(RoutingCorpus, RecordedAgentBodiesAreClassifiedByTheUsersWords) {
    struct Case {
        const char* file;
        Intent intent;
    };
    const Case cases[] = {
        {"qwen-001.json", Intent::Shell},        // Read the file notes.txt and tell me the secret word
        {"qwen-003.json", Intent::Meta},         // Which tools do you have?
        {"qwen-007.json", Intent::Shell},        // run git status
        {"qwen-011.json", Intent::Exploration},  // explain what this repo does
        {"qwen-015.json", Intent::Exploration},  // Summarize the details of this diff: git diff HEAD~1
        {"qwen-017.json", Intent::SimpleCode},   // why does `make test` fail with ...? fix it
    };
    auto samples = load_part(kCorpus / "aside");
    ASSERT_TRUE(samples.has_value()) << samples.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto it = std::find_if(samples->begin(), samples->end(),
                                     [&](const Sample& s) { return s.name.ends_with(c.file); });
        ASSERT_NE(it, samples->end());
        const auto r = FastClassifier::classify_fast(it->request.messages);
        EXPECT_EQ(intent_name(r.intent), intent_name(c.intent)) << r.reasoning;
    }
}

}  // namespace
}  // namespace tollmark::routing_corpus
