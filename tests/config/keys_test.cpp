#include "config/keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/records.hpp"

namespace tollmark {
namespace {

// The key table and the loader name the same keys, in the same order, each once: a key added
// to one and not the other would load without a reload report, or be reported and never read.
TEST(ConfigKeys, TheTableNamesEveryKeyTheLoaderReadsOnce) {
    std::vector<std::string> table;
    for (const ConfigKey& k : config_keys()) table.emplace_back(k.name);
    EXPECT_EQ(table, config_detail::section_key_names());
    EXPECT_EQ(std::set<std::string>(table.begin(), table.end()).size(), table.size());
}

// Each key's functions act on its own member: changing one key's value in a copy is seen as a
// change of that key only, and `keep` puts the running value back.
TEST(ConfigKeys, EachKeyReadsAndKeepsItsOwnMember) {
    const Config running;
    for (const ConfigKey& k : config_keys()) {
        Config next = running;
        EXPECT_FALSE(k.differs(next, running)) << k.name;
        EXPECT_FALSE(k.set_in(next)) << k.name;
    }
    Config next = running;
    next.server.bind = "127.0.0.1:9999";
    next.usage.ledger_enabled = false;
    std::vector<std::string> changed;
    for (const ConfigKey& k : config_keys()) {
        if (k.differs(next, running)) changed.emplace_back(k.name);
        if (k.reload == Reload::Restart) k.keep(next, running);
    }
    EXPECT_EQ(changed, (std::vector<std::string>{"server.bind", "usage.ledger"}));
    EXPECT_EQ(next, running);
}

}  // namespace
}  // namespace tollmark
