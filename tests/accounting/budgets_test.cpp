// Budgets: UTC calendar periods and their ends, reservations that hold the edge (also under
// parallel requests), which decision wins, spend kept across a restart (read from a ledger)
// and a reload, the warnings, and what /metrics and the dashboard are given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "accounting/budgets.hpp"
#include "log/testing.hpp"
#include "usage/ledger.hpp"
#include "usage/report.hpp"

namespace tollmark::accounting {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kUsd = 1'000'000'000'000;  // pico-dollars

std::int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    namespace c = std::chrono;
    const c::sys_days date{c::year{y} / c::month{mo} / c::day{d}};
    return c::duration_cast<c::milliseconds>(date.time_since_epoch()).count() +
           ((h * 60 + mi) * 60 + s) * 1000LL + ms;
}

Money usd(double dollars) { return Money::from_pico(static_cast<std::uint64_t>(dollars * 1e6) * 1'000'000); }

BudgetConfig budget(double limit, BudgetPeriod period, std::optional<std::string> profile = std::nullopt,
                    BudgetAction action = BudgetAction::Refuse) {
    return BudgetConfig{
        .limit_usd = limit, .period = period, .profile = std::move(profile), .action = action};
}

Config config_with(std::vector<BudgetConfig> budgets) {
    Config c;
    c.api_key_profiles = {{.name = "team", .key = "k1", .chain = {}},
                          {.name = "ci", .key = "k2", .chain = {}}};
    c.budgets = std::move(budgets);
    return c;
}

TEST(BudgetPeriods, StartsEndsAndRetryAfter) {
    struct Case {
        const char* what;
        std::int64_t now;
        BudgetPeriod period;
        std::int64_t start, end;
        std::uint64_t retry_after;
    };
    const Case cases[] = {
        {"a day, a part second rounds up", utc(2026, 12, 1, 10, 0, 1, 234), BudgetPeriod::Day,
         utc(2026, 12, 1), utc(2026, 12, 2), 50'399},
        {"the first millisecond of a day", utc(2027, 2, 28), BudgetPeriod::Day, utc(2027, 2, 28),
         utc(2027, 3, 1), 86'400},
        {"the last millisecond of a day", utc(2027, 2, 28, 23, 59, 59, 999), BudgetPeriod::Day,
         utc(2027, 2, 28), utc(2027, 3, 1), 1},
        {"the year's last month", utc(2026, 12, 31, 23, 59, 59, 1), BudgetPeriod::Month, utc(2026, 12, 1),
         utc(2027, 1, 1), 1},
        {"a leap February", utc(2028, 2, 29, 12), BudgetPeriod::Month, utc(2028, 2, 1), utc(2028, 3, 1),
         43'200},
        {"February of a common year", utc(2027, 2, 10), BudgetPeriod::Month, utc(2027, 2, 1), utc(2027, 3, 1),
         19 * 86'400},
        {"a 30-day month's last hour", utc(2026, 4, 30, 23), BudgetPeriod::Month, utc(2026, 4, 1),
         utc(2026, 5, 1), 3'600},
        {"the first millisecond of a month", utc(2026, 5, 1), BudgetPeriod::Month, utc(2026, 5, 1),
         utc(2026, 6, 1), 31 * 86'400},
    };
    for (const Case& c : cases) {
        const Period p = period_at(c.period, c.now);
        EXPECT_EQ(p.start_ms, c.start) << c.what;
        EXPECT_EQ(p.end_ms, c.end) << c.what;
        EXPECT_EQ(seconds_until(p.end_ms, c.now), c.retry_after) << c.what;
    }
    EXPECT_EQ(limit_of(budget(0.000001, BudgetPeriod::Day)).pico(), 1'000'000u);
    EXPECT_EQ(limit_of(budget(12.34, BudgetPeriod::Day)).pico(), 12'340'000'000'000u);
}

TEST(Budgets, ReservationsHoldTheEdgeAndSettleIntoTheSpend) {
    const std::int64_t now = utc(2026, 12, 1, 12);
    Budgets b(config_with({budget(1, BudgetPeriod::Day)}), {}, now);
    std::vector<Budgets::Reservation> held;
    // Spent + reserved below the limit lets a request through: four of $0.30 pass (the fourth
    // starts at $0.90), the fifth finds $1.20 held.
    for (int i = 0; i < 4; ++i) {
        auto a = b.admit(std::nullopt, usd(0.30), now);
        ASSERT_EQ(a.decision, BudgetDecision::Allow) << i;
        EXPECT_TRUE(a.message.empty());
        held.push_back(std::move(a.reservation));
    }
    EXPECT_EQ(b.admit(std::nullopt, usd(0.30), now).decision, BudgetDecision::Refuse);
    EXPECT_EQ(b.snapshot(now)[0].reserved, usd(1.20));

    // The first ends having cost $0.10: $0.90 held and $0.10 spent still reach the limit.
    b.settle(held[0], usd(0.10));
    held[0].settle(usd(5));  // a second settle changes nothing
    auto at_edge = b.admit(std::nullopt, usd(0.30), now);
    EXPECT_EQ(at_edge.decision, BudgetDecision::Refuse);
    EXPECT_EQ(at_edge.message,
              "The daily budget of $1.00 for all requests is spent ($0.10 so far, $0.90 held by requests in "
              "flight); it renews at 2026-12-02T00:00:00Z");
    EXPECT_EQ(at_edge.retry_after_secs, 12u * 3600);
    // One dropped without settling releases its estimate and spends nothing.
    held.pop_back();
    auto snap = b.snapshot(now);
    EXPECT_EQ(snap[0].spent, usd(0.10));
    EXPECT_EQ(snap[0].reserved, usd(0.60));
    EXPECT_EQ(b.admit(std::nullopt, usd(0.30), now).decision, BudgetDecision::Allow);
}

TEST(Budgets, ParallelRequestsOvershootByAtMostOneEstimate) {
    const std::int64_t now = utc(2026, 12, 1, 12);
    Budgets b(config_with({budget(1, BudgetPeriod::Day, "team")}), {}, now);
    const Money estimate = usd(0.07);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                auto a = b.admit(std::string("team"), estimate, now);
                if (a.decision != BudgetDecision::Allow) return;
                std::this_thread::yield();
                a.reservation.settle(estimate);
            }
        });
    }
    for (auto& t : threads) t.join();
    const BudgetState s = b.snapshot(now)[0];
    EXPECT_EQ(s.reserved, Money{});
    EXPECT_GE(s.spent, usd(1));
    EXPECT_LT(s.spent, usd(1) + estimate);
}

TEST(Budgets, DecisionsOfTheBudgetsThatApply) {
    const std::int64_t now = utc(2026, 12, 31, 18);
    const Config config = config_with({
        budget(10, BudgetPeriod::Day),
        budget(1, BudgetPeriod::Day, "team", BudgetAction::Local),
        budget(3, BudgetPeriod::Month, "team"),
    });
    usage::SpendSoFar spent;
    spent.all = {.day = 2 * kUsd, .month = 5 * kUsd};
    spent.profiles["team"] = {.day = 1 * kUsd, .month = 2 * kUsd};
    Budgets b(config, spent, now);

    // The team's daily budget is reached: its requests go local, the others are let through.
    auto team = b.admit(std::string("team"), usd(0.01), now);
    EXPECT_EQ(team.decision, BudgetDecision::Local);
    EXPECT_EQ(team.retry_after_secs, 6u * 3600);
    EXPECT_EQ(team.message,
              "The daily budget of $1.00 for profile 'team' is spent ($1.00 so far); it renews at "
              "2027-01-01T00:00:00Z");
    EXPECT_EQ(team.reservation.estimate(), Money{});
    EXPECT_EQ(b.admit(std::string("ci"), usd(0.01), now).decision, BudgetDecision::Allow);
    EXPECT_EQ(b.admit(std::nullopt, usd(0.01), now).decision, BudgetDecision::Allow);

    // With the monthly one reached too, refusing wins and names its budget.
    Budgets over(config,
                 usage::SpendSoFar{.all = {}, .profiles = {{"team", {.day = kUsd, .month = 3 * kUsd}}}}, now);
    auto refused = over.admit(std::string("team"), usd(0.01), now);
    EXPECT_EQ(refused.decision, BudgetDecision::Refuse);
    EXPECT_EQ(refused.message,
              "The monthly budget of $3.00 for profile 'team' is spent ($3.00 so far); it renews at "
              "2027-01-01T00:00:00Z");
    EXPECT_EQ(
        budget_error_body(refused.message),
        R"({"error":{"message":"The monthly budget of $3.00 for profile 'team' is spent ($3.00 so far); )"
        R"(it renews at 2027-01-01T00:00:00Z","type":"insufficient_quota","param":null,)"
        R"("code":"budget_exceeded"}})");

    // A refusal lasts until the refusing budget renews, even when a local one lasts longer.
    const std::int64_t mid_month = utc(2026, 12, 15, 18);
    Budgets mixed(config_with({budget(1, BudgetPeriod::Day, "team"),
                               budget(3, BudgetPeriod::Month, "team", BudgetAction::Local)}),
                  usage::SpendSoFar{.all = {}, .profiles = {{"team", {.day = kUsd, .month = 3 * kUsd}}}},
                  mid_month);
    auto until_midnight = mixed.admit(std::string("team"), usd(0.01), mid_month);
    EXPECT_EQ(until_midnight.decision, BudgetDecision::Refuse);
    EXPECT_EQ(until_midnight.retry_after_secs, 6u * 3600);

    // The budget over all requests holds for every profile.
    Budgets all(config, usage::SpendSoFar{.all = {.day = 10 * kUsd, .month = 10 * kUsd}, .profiles = {}},
                now);
    EXPECT_EQ(all.admit(std::string("ci"), usd(0.01), now).decision, BudgetDecision::Refuse);
}

TEST(Budgets, ANewPeriodStartsFromNothingAndKeepsItsOwnSpend) {
    const std::int64_t late = utc(2026, 12, 1, 23, 59, 59);
    const std::int64_t next = utc(2026, 12, 2, 0, 0, 1);
    Budgets b(config_with({budget(1, BudgetPeriod::Day), budget(5, BudgetPeriod::Month)}),
              usage::SpendSoFar{.all = {.day = kUsd / 2, .month = 2 * kUsd}, .profiles = {}}, late);
    auto yesterday = b.admit(std::nullopt, usd(0.40), late);
    ASSERT_EQ(yesterday.decision, BudgetDecision::Allow);
    auto today = b.admit(std::nullopt, usd(0.25), next);
    ASSERT_EQ(today.decision, BudgetDecision::Allow);
    // The request that started yesterday ends today: its cost belongs to yesterday (as its
    // ledger row does), and to the month both days are in.
    yesterday.reservation.settle(usd(0.80));
    auto s = b.snapshot(next);
    EXPECT_EQ(s[0].spent, Money{});
    EXPECT_EQ(s[0].reserved, usd(0.25));
    EXPECT_EQ(s[0].current.start_ms, utc(2026, 12, 2));
    EXPECT_EQ(s[1].spent, usd(2.80));
    EXPECT_EQ(s[1].reserved, usd(0.25));
    // A snapshot far later shows the periods of then, without any request in between.
    auto later = b.snapshot(utc(2027, 1, 3));
    EXPECT_EQ(later[1].spent, Money{});
    EXPECT_EQ(later[1].current.end_ms, utc(2027, 2, 1));
}

TEST(Budgets, SpendReadFromTheLedgerSurvivesARestart) {
    const fs::path dir = fs::temp_directory_path() / ("tollmark-budgets-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string path = (dir / "usage.db").string();
    const std::int64_t now = utc(2026, 12, 15, 12, 30);
    {
        usage::Ledger ledger({.path = path, .retention_days = 0});
        auto add = [&](std::int64_t at, std::optional<std::string> profile,
                       std::optional<std::uint64_t> cost) {
            usage::Row r;
            r.time_ms = at;
            r.route = "remote";
            r.requested_model = r.answering_model = "m";
            r.upstream = "default";
            r.profile = std::move(profile);
            r.status = 200;
            r.cost_pico = cost;
            ledger.record(r);
        };
        add(utc(2026, 12, 15, 0, 10), "team", kUsd);             // today
        add(utc(2026, 12, 15, 12, 29), std::nullopt, kUsd / 4);  // today, in the hour under way
        add(utc(2026, 12, 3), "team", 2 * kUsd);                 // this month
        add(utc(2026, 11, 30, 23, 59), "team", 50 * kUsd);       // last month
        add(utc(2026, 12, 15, 1), "team", std::nullopt);         // unpriced: spends nothing known
    }
    usage::ReadConnection conn(path);
    auto spent = ledger_spend(conn, now);
    ASSERT_TRUE(spent) << spent.error();
    Budgets b(config_with({budget(1, BudgetPeriod::Day, "team"), budget(3.5, BudgetPeriod::Month)}), *spent,
              now);
    auto s = b.snapshot(now);
    EXPECT_EQ(s[0].spent, usd(1));
    EXPECT_EQ(s[1].spent, usd(3.25));
    EXPECT_EQ(b.admit(std::string("team"), usd(0.01), now).decision, BudgetDecision::Refuse);
    EXPECT_EQ(b.admit(std::string("ci"), usd(0.01), now).decision, BudgetDecision::Allow);
    fs::remove_all(dir);
}

TEST(Budgets, AReloadKeepsWhatWasSpent) {
    const std::int64_t now = utc(2026, 12, 1, 12);
    Budgets b(config_with({}), {}, now);
    // No budget yet: spend is kept all the same, so that one added later starts from it.
    for (int i = 0; i < 4; ++i) b.admit(std::string("team"), usd(0.5), now).reservation.settle(usd(0.5));
    EXPECT_TRUE(b.snapshot(now).empty());
    b.configure(config_with({budget(1.5, BudgetPeriod::Day, "team"), budget(100, BudgetPeriod::Month)}));
    auto s = b.snapshot(now);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].spent, usd(2));
    EXPECT_EQ(s[1].spent, usd(2));
    EXPECT_EQ(b.admit(std::string("team"), usd(0.01), now).decision, BudgetDecision::Refuse);
    // A higher limit lets the team spend again; a request in flight across the reload settles.
    b.configure(config_with({budget(2.5, BudgetPeriod::Day, "team")}));
    auto in_flight = b.admit(std::string("team"), usd(0.2), now);
    ASSERT_EQ(in_flight.decision, BudgetDecision::Allow);
    b.configure(config_with({budget(3, BudgetPeriod::Day, "team")}));
    in_flight.reservation.settle(usd(0.3));
    EXPECT_EQ(b.snapshot(now)[0].spent, usd(2.3));
    EXPECT_EQ(b.snapshot(now)[0].reserved, Money{});
}

// Every console line of the process while alive.
class LogCapture {
public:
    LogCapture() {
        char name[] = "/tmp/tollmark-budget-log-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        log::reset_for_testing();
        log::SetupHooks hooks;
        hooks.console_fd = fd_;
        handle_ = std::move(*log::setup(log::Options{.filter = "warn", .file = {}, .color = false}, hooks));
    }
    ~LogCapture() {
        handle_.reset();
        log::reset_for_testing();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::vector<std::string> warnings() const {
        std::ifstream f(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(f, line);) {
            if (line.find("WARN") != std::string::npos) out.push_back(line.substr(line.find("Budget")));
        }
        return out;
    }

private:
    int fd_ = -1;
    std::string path_;
    std::unique_ptr<log::WriterHandle> handle_;
};

TEST(Budgets, OneWarningAtEightyPercentAndOneAtTheLimitPerPeriod) {
    LogCapture capture;
    const std::int64_t day1 = utc(2026, 12, 1, 12);
    const std::int64_t day2 = utc(2026, 12, 2, 12);
    Budgets b(config_with({budget(1, BudgetPeriod::Day, "ci", BudgetAction::Local)}), {}, day1);
    auto spend = [&](double dollars, std::int64_t at) {
        b.admit(std::string("ci"), Money{}, at).reservation.settle(usd(dollars));
    };
    spend(0.5, day1);
    spend(0.35, day1);  // 85 %
    spend(0.05, day1);
    spend(0.2, day1);  // over
    spend(0.2, day1);
    spend(0.9, day2);  // a new day: 90 %
    EXPECT_EQ(capture.warnings(),
              (std::vector<std::string>{
                  "Budget for profile 'ci' is at 85%: $0.85 of its $1.00 daily limit spent",
                  "Budget for profile 'ci' reached: $1.10 of its $1.00 daily limit spent; until "
                  "2026-12-02T00:00:00Z its requests go to the local model",
                  "Budget for profile 'ci' is at 90%: $0.90 of its $1.00 daily limit spent",
              }));
}

TEST(Budgets, MetricsAndTheDashboardsDocument) {
    const std::int64_t now = utc(2026, 12, 1, 12);
    Budgets b(config_with({budget(5, BudgetPeriod::Day), budget(20.5, BudgetPeriod::Month, "team")}),
              usage::SpendSoFar{.all = {.day = kUsd / 8, .month = kUsd},
                                .profiles = {{"team", {.day = 0, .month = 3}}}},
              now);
    auto held = b.admit(std::string("team"), usd(0.02), now);
    std::string metrics;
    b.append_metrics(metrics, now);
    EXPECT_EQ(
        metrics,
        "# HELP tollmark_budget_limit_usd Each budget's limit per period, in US dollars.\n"
        "# TYPE tollmark_budget_limit_usd gauge\n"
        "tollmark_budget_limit_usd{profile=\"\",period=\"day\"} 5.00\n"
        "tollmark_budget_limit_usd{profile=\"team\",period=\"month\"} 20.50\n"
        "# HELP tollmark_budget_spent_usd What each budget's current period has spent, in US dollars.\n"
        "# TYPE tollmark_budget_spent_usd gauge\n"
        "tollmark_budget_spent_usd{profile=\"\",period=\"day\"} 0.125\n"
        "tollmark_budget_spent_usd{profile=\"team\",period=\"month\"} 0.000000000003\n"
        "# HELP tollmark_budget_reserved_usd What requests in flight have reserved against each budget, in "
        "US dollars.\n"
        "# TYPE tollmark_budget_reserved_usd gauge\n"
        "tollmark_budget_reserved_usd{profile=\"\",period=\"day\"} 0.02\n"
        "tollmark_budget_reserved_usd{profile=\"team\",period=\"month\"} 0.02\n");
    EXPECT_EQ(budgets_json(b.snapshot(now), now),
              R"({"budgets":[{"action":"refuse","limit_usd":"5.00","period":"day","profile":null,)"
              R"("reserved_usd":"0.02","resets_at_ms":1796169600000,"spent_usd":"0.125"},)"
              R"({"action":"refuse","limit_usd":"20.50","period":"month","profile":"team",)"
              R"("reserved_usd":"0.02","resets_at_ms":1798761600000,"spent_usd":"0.000000000003"}],)"
              R"("now_ms":1796126400000})");
}

}  // namespace
}  // namespace tollmark::accounting
