// The `budgets` section: what it maps to, and the mistakes that stop a file from loading, each
// named with its line and column.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "config_test_util.hpp"

namespace tollmark {
namespace {

const std::string kProfiles =
    "upstreams: [{name: primary, url: 'https://a.example/v1'}]\n"
    "api_key_profiles:\n"
    "  - {name: team, key: k1, chain: [primary]}\n"
    "  - {name: ci, key: k2, chain: [primary]}\n";

TEST(BudgetsSection, MapsEveryForm) {
    const Config c =
        testing::loads(kProfiles +
                       "budgets:\n"
                       "  - limit_usd: 5\n"
                       "    period: day\n"
                       "  - {limit_usd: 120.25, period: month, profile: team, action: local}\n"
                       "  - {limit_usd: 0.000001, period: day, profile: team, action: refuse}\n");
    ASSERT_EQ(c.budgets.size(), 3u);
    EXPECT_EQ(c.budgets[0], (BudgetConfig{5, BudgetPeriod::Day, std::nullopt, BudgetAction::Refuse}));
    EXPECT_EQ(c.budgets[1], (BudgetConfig{120.25, BudgetPeriod::Month, "team", BudgetAction::Local}));
    EXPECT_EQ(c.budgets[2].limit_usd, 0.000001);
    EXPECT_TRUE(testing::loads("budgets: []").budgets.empty());
    EXPECT_TRUE(testing::loads("budgets:").budgets.empty());
}

TEST(BudgetsSection, MistakesNameTheirLineAndColumn) {
    struct Case {
        const char* what;
        std::string budgets;  // after kProfiles, whose four lines come first
        std::string error;
    };
    const Case cases[] = {
        {"a zero limit", "budgets:\n  - {limit_usd: 0, period: day}\n",
         "budgets[0].limit_usd: invalid value: 0, expected US dollars above 0 and at most 1000000, with at "
         "most six decimal places at line 6 column 17"},
        {"a negative limit", "budgets:\n  - limit_usd: -2.5\n    period: day\n",
         "budgets[0].limit_usd: invalid value: -2.5, expected US dollars above 0 and at most 1000000, with "
         "at most six decimal places at line 6 column 16"},
        {"too many decimal places", "budgets: [{limit_usd: 0.0000001, period: day}]\n",
         "budgets[0].limit_usd: invalid value: 0.0000001, expected US dollars above 0 and at most 1000000, "
         "with at most six decimal places at line 5 column 23"},
        {"beyond the largest limit", "budgets: [{limit_usd: 1000000.5, period: day}]\n",
         "budgets[0].limit_usd: invalid value: 1000000.5, expected US dollars above 0 and at most 1000000, "
         "with at most six decimal places at line 5 column 23"},
        {"not a number", "budgets: [{limit_usd: five, period: day}]\n",
         "budgets[0].limit_usd: invalid type: a string, expected a number at line 5 column 23"},
        {"an unknown period", "budgets: [{limit_usd: 1, period: week}]\n",
         "budgets[0].period: invalid value: `week`, expected day or month at line 5 column 34"},
        {"an unknown action", "budgets:\n  - {limit_usd: 1, period: day, action: block}\n",
         "budgets[0].action: invalid value: `block`, expected refuse or local at line 6 column 41"},
        {"an unknown profile",
         "budgets:\n  - {limit_usd: 1, period: day}\n  - {limit_usd: 1, period: day, profile: "
         "tem}\n",
         "budgets[1].profile: no api_key_profiles entry is named 'tem' at line 7 column 42"},
        {"two budgets for one profile and period",
         "budgets:\n  - {limit_usd: 1, period: month, profile: ci}\n  - {limit_usd: 2, period: month, "
         "profile: "
         "ci}\n",
         "budgets[1]: budgets[0] already sets a month budget for profile 'ci' at line 7 column 5"},
        {"two for all requests",
         "budgets:\n  - {limit_usd: 1, period: day}\n  - {limit_usd: 1, period: month}\n  - {limit_usd: 3, "
         "period: day}\n",
         "budgets[2]: budgets[0] already sets a day budget for all requests at line 8 column 5"},
        {"a missing period", "budgets: [{limit_usd: 1}]\n",
         "budgets[0]: missing field `period` at line 5 column 11"},
    };
    for (const Case& c : cases) EXPECT_EQ(testing::fails(kProfiles + c.budgets), c.error) << c.what;
}

}  // namespace
}  // namespace tollmark
