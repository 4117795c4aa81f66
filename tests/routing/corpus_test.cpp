// Routing quality on the labelled corpus: a change that sends work the local model cannot do
// to it, or loses the user's turn on the way, fails here.
#include "corpus.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace tollmark::routing_corpus
