// Budgets: limits on what requests may spend in a UTC calendar day or month, for all requests
// or for one key profile (the configuration's `budgets` section).
//
// What was spent is kept per period for all requests and for each profile, whether or not a
// budget watches it, so that a budget added by a reload starts from the real spend. It starts
// from the ledger's totals (read_spend), so that a restart keeps it, and grows as requests
// settle. Before a request is sent, `admit` checks every budget that applies to it against
// what was spent plus what the requests in flight have reserved, and reserves an estimate of
// its own cost; once its answer has ended, `settle` puts its actual cost in place of the
// estimate. A budget lets requests through while spent + reserved is below its limit, so
// parallel requests overshoot it by at most the cost of the last one let through.
//
// One mutex guards the figures; admit and settle hold it for a few additions each.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/money.hpp"
#include "config/config.hpp"
#include "usage/report.hpp"

namespace tollmark::accounting {

// The UTC calendar period holding `now_ms`: [start, end) in milliseconds since the epoch.
struct Period {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};
Period period_at(BudgetPeriod period, std::int64_t now_ms);

// What the ledger holds for the UTC day and month that contain `now_ms`: what Budgets starts
// from. On the ledger's reader (Ledger::read) or a connection of its own.
std::expected<usage::SpendSoFar, std::string> ledger_spend(usage::ReadConnection& db, std::int64_t now_ms);

// The budget's limit in pico-dollars (validated by the configuration: exact to the millionth).
Money limit_of(const BudgetConfig& b);

enum class BudgetDecision : std::uint8_t {
    Allow,   // send it
    Refuse,  // answer 429 (budget_error_body) with Retry-After
    Local,   // answer it with the local model; when it cannot be, refuse as above
};

struct BudgetState {
    std::optional<std::string> profile;  // absent: all requests
    BudgetPeriod period = BudgetPeriod::Day;
    BudgetAction action = BudgetAction::Refuse;
    Money limit;
    Money spent;     // in the current period
    Money reserved;  // by requests in flight
    Period current;
};

class Budgets {
    struct Core;

public:
    // The estimate a request reserves, held until it is settled or dropped. Dropping it
    // unsettled releases the estimate and adds nothing to the spend.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&&) noexcept = default;
        Reservation& operator=(Reservation&& o) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

        // Releases the estimate and adds `actual` to the spend of the periods the request
        // started in (nothing to a period that has ended since). Later calls do nothing.
        void settle(Money actual);
        Money estimate() const { return Money::from_pico(amount_); }

    private:
        friend class Budgets;
        void release(std::optional<Money> actual);
        std::shared_ptr<Core> core_;
        std::optional<std::string> profile_;
        std::uint64_t amount_ = 0;
        std::int64_t day_start_ = 0;
        std::int64_t month_start_ = 0;
    };

    struct Admission {
        BudgetDecision decision = BudgetDecision::Allow;
        // Holds the estimate when the request is let through; empty otherwise.
        Reservation reservation;
        // For Refuse, and for Local when the request cannot be answered locally: the seconds
        // until every budget at its limit starts a new period, and the text of the 429.
        std::uint64_t retry_after_secs = 0;
        std::string message;
    };

    // `spent`: what the ledger holds for the periods that contain `now_ms` (read_spend with
    // period_at's starts; an empty one for no ledger).
    Budgets(const Config& config, const usage::SpendSoFar& spent, std::int64_t now_ms);
    ~Budgets();
    Budgets(const Budgets&) = delete;
    Budgets& operator=(const Budgets&) = delete;

    // A reloaded configuration's budgets; what was spent and reserved is kept, and so are the
    // warnings already given for budgets that stay.
    void configure(const Config& config);

    // Checks a request of `profile` (a configured profile's name, or none) that may cost
    // `estimate`. Refuse wins over Local when budgets at their limit disagree.
    Admission admit(const std::optional<std::string>& profile, Money estimate, std::int64_t now_ms);
    // Same as reservation.settle(actual).
    static void settle(Reservation& reservation, Money actual) { reservation.settle(actual); }

    // Every budget as of `now_ms`, in configuration order.
    std::vector<BudgetState> snapshot(std::int64_t now_ms) const;
    // Gauges for /metrics: each budget's limit, spend and reservations in its current period,
    // in US dollars, labelled by profile ("" for a budget of all requests) and period.
    void append_metrics(std::string& out, std::int64_t now_ms) const;

private:
    std::shared_ptr<Core> core_;
};

// The seconds until `now_ms` reaches `end_ms`, rounded up, at least 1: a Retry-After.
std::uint64_t seconds_until(std::int64_t end_ms, std::int64_t now_ms);

// The 429 body: {"error":{"message":...,"type":"insufficient_quota","param":null,
// "code":"budget_exceeded"}}.
std::string budget_error_body(std::string_view message);

// GET /api/usage/budgets: {"budgets":[{"action","limit_usd","period","profile","reserved_usd",
// "resets_at_ms","spent_usd"}...],"now_ms":...}, amounts as exact strings of dollars, members
// in byte order, budgets in configuration order; profile null for a budget of all requests.
std::string budgets_json(const std::vector<BudgetState>& budgets, std::int64_t now_ms);

}  // namespace tollmark::accounting
