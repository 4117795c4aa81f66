// What every request reads: the configuration and the shared handles (client, statistics,
// ledger, metrics), and the live pointer a reload swaps.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accounting/budgets.hpp"
#include "accounting/prices.hpp"
#include "accounting/record.hpp"
#include "accounting/stats_book.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "http/client/client.hpp"
#include "usage/ledger.hpp"

namespace tollmark {

class Metrics;

struct AppState {
    Config config;
    std::shared_ptr<http::HttpClient> http_client;
    std::shared_ptr<StatsBook> stats;
    std::shared_ptr<usage::Ledger> ledger;  // null when the ledger is turned off
    std::shared_ptr<Metrics> metrics;
    // The effective price table of `config` (rebuilt by a reload).
    std::shared_ptr<const accounting::PriceTable> prices;
    // Spend against the configured budgets, kept across reloads.
    std::shared_ptr<accounting::Budgets> budgets;
    // Set when the drain ends what is still in flight at its grace limit: a request that ends
    // unfinished from then on was ended by the stop, not by its client.
    std::shared_ptr<std::atomic<bool>> cut_by_drain = std::make_shared<std::atomic<bool>>(false);

    // Where the outcome records of requests go.
    Sinks sinks() const { return {stats, metrics, ledger, cut_by_drain, prices}; }

    // What a reload puts in place: `config` and its price table, with every shared handle of
    // this state (client and pools, statistics, ledger, metrics, budgets) carried on.
    AppState with_config(Config config, std::shared_ptr<const accounting::PriceTable> prices) const;
};

// The price table a configuration gives: its `pricing` entries ahead of the shipped prices.
std::expected<std::shared_ptr<const accounting::PriceTable>, Error> price_table(const Config& config);

// The state a request starts with. A reload puts a new one in place; a request keeps the one
// it took at its start to its end, so that it finishes with the configuration it began with.
class LiveState {
public:
    explicit LiveState(std::shared_ptr<AppState> state) : current_(std::move(state)) {}
    std::shared_ptr<AppState> get() const {
        std::lock_guard lock(mu_);
        return current_;
    }
    void set(std::shared_ptr<AppState> state) {
        std::lock_guard lock(mu_);
        current_.swap(state);  // the old one is let go with `state`, after the lock
    }

private:
    // A mutex held for one reference count step, rather than std::atomic<std::shared_ptr>:
    // libstdc++ 12's loads release its internal lock without ordering, which ThreadSanitizer
    // rightly reports against a later store.
    mutable std::mutex mu_;
    std::shared_ptr<AppState> current_;
};

}  // namespace tollmark
