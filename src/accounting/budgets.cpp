#include "accounting/budgets.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "json/writer.hpp"
#include "log/log.hpp"
#include "util/usd.hpp"

namespace tollmark::accounting {

namespace {

constexpr auto kTarget = "tollmark::accounting";
constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// What one scope (all requests, or one profile) spent in the period starting at `start`.
struct Window {
    std::int64_t start = 0;
    std::uint64_t spent = 0;
    std::uint64_t reserved = 0;
};

struct Scope {
    Window day;
    Window month;
    Window& of(BudgetPeriod p) { return p == BudgetPeriod::Day ? day : month; }
    const Window& of(BudgetPeriod p) const { return p == BudgetPeriod::Day ? day : month; }
};

// A period that has ended since the window was last touched starts from nothing.
Window current(const Window& w, BudgetPeriod p, std::int64_t now_ms) {
    const Period now = period_at(p, now_ms);
    if (now.start_ms > w.start) return Window{.start = now.start_ms};
    return w;
}

void roll(Scope& s, std::int64_t now_ms) {
    s.day = current(s.day, BudgetPeriod::Day, now_ms);
    s.month = current(s.month, BudgetPeriod::Month, now_ms);
}

// Dollars as people read them: at least two places, at most six.
std::string dollars(std::uint64_t pico) {
    std::string s = usd::fixed(pico, 6);
    while (s.size() > s.find('.') + 3 && s.back() == '0') s.pop_back();
    return "$" + s;
}

std::string utc_text(std::int64_t ms) {
    const auto t = static_cast<std::time_t>(floor_div(ms, 1000));
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(t));
}

std::string scope_text(const std::optional<std::string>& profile) {
    return profile ? fmt::format("profile '{}'", *profile) : std::string("all requests");
}

std::string_view per_period(BudgetPeriod p) { return p == BudgetPeriod::Day ? "daily" : "monthly"; }

// How far a budget is: 0 below 80 %, 1 from 80 %, 2 at its limit.
int level_of(std::uint64_t spent, std::uint64_t limit) {
    if (spent >= limit) return 2;
    return spent >= limit - limit / 5 ? 1 : 0;
}

void append_label_value(std::string& out, std::string_view v) {
    for (char c : v) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace

Period period_at(BudgetPeriod period, std::int64_t now_ms) {
    if (period == BudgetPeriod::Day) {
        const std::int64_t start = floor_div(now_ms, kDayMs) * kDayMs;
        return {start, start + kDayMs};
    }
    using namespace std::chrono;
    const sys_days day{days{floor_div(now_ms, kDayMs)}};
    const year_month_day ymd{day};
    const year_month first = ymd.year() / ymd.month();
    const auto ms_of = [](sys_days d) { return duration_cast<milliseconds>(d.time_since_epoch()).count(); };
    return {ms_of(sys_days{first / 1}), ms_of(sys_days{(first + months{1}) / 1})};
}

std::expected<usage::SpendSoFar, std::string> ledger_spend(usage::ReadConnection& db, std::int64_t now_ms) {
    return usage::read_spend(db, period_at(BudgetPeriod::Day, now_ms).start_ms,
                             period_at(BudgetPeriod::Month, now_ms).start_ms);
}

Money limit_of(const BudgetConfig& b) {
    // Validated: above 0, at most kMaxBudgetUsd, whole millionths.
    const auto millionths = static_cast<std::uint64_t>(std::llround(b.limit_usd * 1e6));
    return Money::from_pico(millionths * 1'000'000);
}

std::uint64_t seconds_until(std::int64_t end_ms, std::int64_t now_ms) {
    if (end_ms <= now_ms) return 1;
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>((end_ms - now_ms + 999) / 1000));
}

struct Budgets::Core {
    mutable std::mutex mutex;
    Scope all;
    std::map<std::string, Scope, std::less<>> profiles;
    std::vector<BudgetConfig> budgets;
    // The warnings given, per budget (profile, period): the period and the level reached.
    std::map<std::pair<std::optional<std::string>, BudgetPeriod>, std::pair<std::int64_t, int>> warned;

    Scope& scope(const std::optional<std::string>& profile) {
        if (!profile) return all;
        auto it = profiles.find(*profile);
        if (it == profiles.end()) it = profiles.emplace(*profile, Scope{}).first;
        return it->second;
    }
    const Scope* find(const std::optional<std::string>& profile) const {
        if (!profile) return &all;
        auto it = profiles.find(*profile);
        return it == profiles.end() ? nullptr : &it->second;
    }

    // The warnings due for what has been spent, as log lines to write once the lock is gone.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const BudgetConfig& b : budgets) {
            const Scope* s = find(b.profile);
            if (!s) continue;
            const Window& w = s->of(b.period);
            const std::uint64_t limit = limit_of(b).pico();
            auto& [start, given] = warned[{b.profile, b.period}];
            if (start != w.start) {
                start = w.start;
                given = 0;
            }
            const int level = level_of(w.spent, limit);
            if (level <= given) continue;
            given = level;
            const Period p = period_at(b.period, w.start);
            if (level == 1) {
                out.push_back(fmt::format("Budget for {} is at {}%: {} of its {} {} limit spent",
                                          scope_text(b.profile), w.spent / (limit / 100 ? limit / 100 : 1),
                                          dollars(w.spent), dollars(limit), per_period(b.period)));
            } else {
                out.push_back(fmt::format(
                    "Budget for {} reached: {} of its {} {} limit spent; until {} its requests {}",
                    scope_text(b.profile), dollars(w.spent), dollars(limit), per_period(b.period),
                    utc_text(p.end_ms),
                    b.action == BudgetAction::Refuse ? "are refused" : "go to the local model"));
            }
        }
        return out;
    }
};

namespace {

void log_all(const std::vector<std::string>& lines) {
    for (const auto& l : lines) TM_WARN(kTarget, "{}", l);
}

}  // namespace

Budgets::Budgets(const Config& config, const usage::SpendSoFar& spent, std::int64_t now_ms)
    : core_(std::make_shared<Core>()) {
    const std::int64_t day = period_at(BudgetPeriod::Day, now_ms).start_ms;
    const std::int64_t month = period_at(BudgetPeriod::Month, now_ms).start_ms;
    auto set = [&](Scope& s, const usage::SpendSoFar::Pair& p) {
        s.day = {.start = day, .spent = p.day};
        s.month = {.start = month, .spent = p.month};
    };
    set(core_->all, spent.all);
    for (const auto& [name, p] : spent.profiles) set(core_->scope(name), p);
    configure(config);
}

Budgets::~Budgets() = default;

void Budgets::configure(const Config& config) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(core_->mutex);
        core_->budgets = config.budgets;
        // Warnings of budgets that are gone are forgotten: one added again warns again.
        std::erase_if(core_->warned, [&](const auto& e) {
            return std::ranges::none_of(core_->budgets, [&](const BudgetConfig& b) {
                return b.profile == e.first.first && b.period == e.first.second;
            });
        });
        lines = core_->warnings();
    }
    log_all(lines);
}

Budgets::Admission Budgets::admit(const std::optional<std::string>& profile, Money estimate,
                                  std::int64_t now_ms) {
    Admission a;
    std::lock_guard lock(core_->mutex);
    Core& c = *core_;
    roll(c.all, now_ms);
    if (profile) roll(c.scope(profile), now_ms);
    bool refuse = false;
    bool local = false;
    std::uint64_t retry_refusing = 0;
    std::uint64_t retry_local = 0;
    for (const BudgetConfig& b : c.budgets) {
        if (b.profile && b.profile != profile) continue;
        const Window& w = c.scope(b.profile).of(b.period);
        const std::uint64_t limit = limit_of(b).pico();
        if (usd::add_pico(w.spent, w.reserved) < limit) continue;
        const bool refusing = b.action == BudgetAction::Refuse;
        const Period p = period_at(b.period, now_ms);
        // A refusal lasts until every refusing budget renews; a local answer until every one.
        std::uint64_t& until = refusing ? retry_refusing : retry_local;
        until = std::max(until, seconds_until(p.end_ms, now_ms));
        // The message names the first budget of the kind that decides.
        if (a.message.empty() || (refusing && !refuse)) {
            a.message = fmt::format(
                "The {} budget of {} for {} is spent ({} so far{}); it renews at {}", per_period(b.period),
                dollars(limit), scope_text(b.profile), dollars(w.spent),
                w.reserved ? fmt::format(", {} held by requests in flight", dollars(w.reserved)) : "",
                utc_text(p.end_ms));
        }
        (refusing ? refuse : local) = true;
    }
    if (refuse || local) {
        a.decision = refuse ? BudgetDecision::Refuse : BudgetDecision::Local;
        a.retry_after_secs = refuse ? retry_refusing : retry_local;
        return a;
    }
    a.message.clear();
    Reservation& r = a.reservation;
    r.core_ = core_;
    r.profile_ = profile;
    r.amount_ = estimate.pico();
    r.day_start_ = c.all.day.start;
    r.month_start_ = c.all.month.start;
    for (Scope* s : {&c.all, profile ? &c.scope(profile) : nullptr}) {
        if (!s) continue;
        s->day.reserved = usd::add_pico(s->day.reserved, r.amount_);
        s->month.reserved = usd::add_pico(s->month.reserved, r.amount_);
    }
    return a;
}

Budgets::Reservation& Budgets::Reservation::operator=(Reservation&& o) noexcept {
    if (this != &o) {
        release(std::nullopt);
        core_ = std::move(o.core_);
        profile_ = std::move(o.profile_);
        amount_ = o.amount_;
        day_start_ = o.day_start_;
        month_start_ = o.month_start_;
    }
    return *this;
}

Budgets::Reservation::~Reservation() { release(std::nullopt); }

void Budgets::Reservation::settle(Money actual) { release(actual); }

void Budgets::Reservation::release(std::optional<Money> actual) {
    if (!core_) return;
    const std::shared_ptr<Core> core = std::move(core_);
    std::vector<std::string> lines;
    {
        std::lock_guard lock(core->mutex);
        for (Scope* s : {&core->all, profile_ ? &core->scope(profile_) : nullptr}) {
            if (!s) continue;
            for (auto [w, start] : {std::pair{&s->day, day_start_}, std::pair{&s->month, month_start_}}) {
                // A period that has ended since the request started keeps neither.
                if (w->start != start) continue;
                w->reserved -= std::min(w->reserved, amount_);
                if (actual) w->spent = usd::add_pico(w->spent, actual->pico());
            }
        }
        if (actual && actual->pico() > 0) lines = core->warnings();
    }
    log_all(lines);
}

std::vector<BudgetState> Budgets::snapshot(std::int64_t now_ms) const {
    std::vector<BudgetState> out;
    std::lock_guard lock(core_->mutex);
    for (const BudgetConfig& b : core_->budgets) {
        const Scope* s = core_->find(b.profile);
        const Window w = current(s ? s->of(b.period) : Window{}, b.period, now_ms);
        out.push_back(BudgetState{.profile = b.profile,
                                  .period = b.period,
                                  .action = b.action,
                                  .limit = limit_of(b),
                                  .spent = Money::from_pico(w.spent),
                                  .reserved = Money::from_pico(w.reserved),
                                  .current = period_at(b.period, now_ms)});
    }
    return out;
}

void Budgets::append_metrics(std::string& out, std::int64_t now_ms) const {
    const auto budgets = snapshot(now_ms);
    struct Gauge {
        const char* name;
        const char* help;
        Money BudgetState::* value;
    };
    static constexpr Gauge kGauges[] = {
        {"tollmark_budget_limit_usd", "Each budget's limit per period, in US dollars.", &BudgetState::limit},
        {"tollmark_budget_spent_usd", "What each budget's current period has spent, in US dollars.",
         &BudgetState::spent},
        {"tollmark_budget_reserved_usd",
         "What requests in flight have reserved against each budget, in US dollars.", &BudgetState::reserved},
    };
    for (const Gauge& g : kGauges) {
        out.append(fmt::format("# HELP {} {}\n# TYPE {} gauge\n", g.name, g.help, g.name));
        for (const BudgetState& b : budgets) {
            out.append(g.name);
            out.append("{profile=\"");
            append_label_value(out, b.profile.value_or(""));
            out.append(fmt::format("\",period=\"{}\"}} {}\n", budget_period_name(b.period),
                                   usd::exact((b.*g.value).pico())));
        }
    }
}

std::string budget_error_body(std::string_view message) {
    std::string out = R"({"error":{"message":)";
    json::append_string(out, message);
    out.append(R"(,"type":"insufficient_quota","param":null,"code":"budget_exceeded"}})");
    return out;
}

std::string budgets_json(const std::vector<BudgetState>& budgets, std::int64_t now_ms) {
    std::string out;
    json::ObjectWriter w(out);
    w.key("budgets");
    out.push_back('[');
    for (std::size_t i = 0; i < budgets.size(); ++i) {
        const BudgetState& b = budgets[i];
        if (i) out.push_back(',');
        json::ObjectWriter bw(out);
        bw.key("action");
        json::append_string(out, budget_action_name(b.action));
        bw.key("limit_usd");
        json::append_string(out, usd::exact(b.limit.pico()));
        bw.key("period");
        json::append_string(out, budget_period_name(b.period));
        bw.key("profile");
        if (b.profile)
            json::append_string(out, *b.profile);
        else
            out.append("null");
        bw.key("reserved_usd");
        json::append_string(out, usd::exact(b.reserved.pico()));
        bw.key("resets_at_ms");
        out.append(std::to_string(b.current.end_ms));
        bw.key("spent_usd");
        json::append_string(out, usd::exact(b.spent.pico()));
        bw.end();
    }
    out.push_back(']');
    w.key("now_ms");
    out.append(std::to_string(now_ms));
    w.end();
    return out;
}

}  // namespace tollmark::accounting
