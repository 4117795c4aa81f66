// What one request did: its outcome record, gathered on the request's way through the proxy and
// finished exactly once, whatever ends the request (its answer, the end or break of a relayed
// stream, the client leaving, the drain). Finishing hands the outcome to every sink in one
// observe(): the statistics (/stats), the metrics (/metrics) and the usage ledger each derive
// what they show from it, and from nothing else.
//
// A relayed stream carries its record along and finishes it at the stream's end; a record let go
// unfinished is finished then, as "client_gone", or "shutdown" when the drain ended it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounting/budgets.hpp"
#include "accounting/labels.hpp"
#include "accounting/prices.hpp"
#include "http/message/message.hpp"
#include "usage/ledger.hpp"

namespace tollmark {

class Metrics;
class StatsBook;
struct StrictUsage;
struct Usage;

// Everything the sinks read of one finished request.
struct Outcome {
    Endpoint endpoint = Endpoint::Chat;
    Route route = Route::Remote;
    Failure failure = Failure::None;
    std::string requested_model;
    std::string answering_model;
    // The answering upstream's label: its name, "default" for server.upstream_url, "local".
    std::string upstream;
    std::optional<std::string> profile;
    // A chat request that asked for a stream: counted as one from its start, answered or not.
    bool stream_requested = false;
    // The answer was relayed as a stream.
    bool streamed = false;
    // The answering server's head arrived.
    bool head_seen = false;
    // An answer read whole was JSON, and its tokens (if any) were read.
    bool tokens_read = false;
    // A remote upstream's head arrived: its rate-limit headers (only those) are below.
    bool remote_head_seen = false;
    std::vector<http::Header> rate_limits;
    std::uint64_t rate_limit_stamp = 0;
    // The upstream the remote route takes for the requested model (a label as `upstream`): what
    // an answer given locally instead saved is priced there.
    std::string remote_upstream;
    // A chat stream planned for the local server and answered remotely after it failed: the
    // local model it was counted under at its start.
    std::string planned_local_model;
    unsigned status = 0;
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    // Parts of prompt_tokens: read from the provider's prompt cache, and written to it.
    std::optional<std::uint64_t> cached_tokens;
    std::optional<std::uint64_t> cache_write_tokens;
    std::int64_t time_ms = 0;  // arrival: UTC, milliseconds since the epoch
    std::optional<double> ttfb_ms;
    double total_ms = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;

    // Whether the answer came from the local server.
    bool local() const { return upstream == "local"; }
    // The ledger's row of this outcome.
    usage::Row row() const;
};

// Where finished outcomes go; any may be null. `cut_by_drain` tells a request ended by the
// drain from one whose client went away.
struct Sinks {
    std::shared_ptr<StatsBook> stats;
    std::shared_ptr<Metrics> metrics;
    std::shared_ptr<usage::Ledger> ledger;
    std::shared_ptr<const std::atomic<bool>> cut_by_drain;
    // Prices the ledger's rows and the metrics' money; null: nothing is priced.
    std::shared_ptr<const accounting::PriceTable> prices;
};

class RequestRecord {
public:
    // The request arrived (it is counted as processed from here).
    RequestRecord(Sinks sinks, Endpoint endpoint, std::string requested_model,
                  std::optional<std::string> profile, std::uint64_t bytes_in);
    ~RequestRecord();
    RequestRecord(const RequestRecord&) = delete;
    RequestRecord& operator=(const RequestRecord&) = delete;

    // Who answers: `upstream` is an upstream's label ("default", "local", or its name).
    void route(Route route, std::string answering_model, std::string upstream);
    void stream_requested() { o_.stream_requested = true; }
    void streamed() { o_.streamed = true; }
    // The answering server's head: its status, and for a remote upstream its rate-limit headers.
    void head(unsigned status, const std::vector<http::Header>& headers);
    // The first byte of the answer is on its way; later calls change nothing.
    void first_byte();
    // A stream's usage so far (the scanner's total).
    void stream_usage(const Usage& total);
    // What a JSON answer read whole reported: a count that was not a non-negative integer is
    // unknown.
    void set_tokens(const StrictUsage& u);
    // The answer ended. Later calls change nothing.
    void finish(unsigned status, std::uint64_t bytes_out, Failure failure = Failure::None);
    // The status the answer will have, for a finish that comes from the destructor.
    void status(unsigned s) { o_.status = s; }
    // What the request reserved against the budgets: settled with its cost when it finishes.
    void reserve(accounting::Budgets::Reservation r) { reservation_ = std::move(r); }
    void remote_upstream(std::string label) { o_.remote_upstream = std::move(label); }

    const Outcome& outcome() const { return o_; }

private:
    Sinks sinks_;
    Outcome o_;
    accounting::Budgets::Reservation reservation_;
    std::chrono::steady_clock::time_point start_;
    bool finished_ = false;
};

// Hands a finished outcome to every sink: the one place the statistics, the metrics and the
// ledger learn of a request.
// `reservation` (may be null) is settled with the request's cost.
void observe(const Outcome& outcome, const Sinks& sinks,
             accounting::Budgets::Reservation* reservation = nullptr);

// "default" for the default selection, else the upstream's name.
inline std::string upstream_label(const std::string& name) { return name.empty() ? "default" : name; }

}  // namespace tollmark
