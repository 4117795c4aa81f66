// What one request did, gathered on its way through the proxy and handed to the usage ledger
// and the metrics once its answer has ended. A relayed stream carries its record along and
// finishes it at the stream's end; a record dropped unfinished (the client went away) is
// finished then, marked "client_gone", or "shutdown" when the drain ended it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "usage/ledger.hpp"

namespace tollmark {

class Metrics;
struct StrictUsage;

class RequestRecord {
public:
    // Either sink may be null; so may `cut_by_drain`, which tells a request ended by the drain
    // from one whose client went away.
    RequestRecord(std::shared_ptr<usage::Ledger> ledger, std::shared_ptr<Metrics> metrics,
                  std::string endpoint, std::string requested_model, std::optional<std::string> profile,
                  std::uint64_t bytes_in, std::shared_ptr<const std::atomic<bool>> cut_by_drain = nullptr);
    ~RequestRecord();
    RequestRecord(const RequestRecord&) = delete;
    RequestRecord& operator=(const RequestRecord&) = delete;

    // Who answers: `upstream` is an upstream's name ("default" for the default upstream URL,
    // "local" for the local server).
    void route(std::string route, std::string answering_model, std::string upstream);
    void streamed() { row_.streamed = true; }
    // The first byte of the answer is on its way; later calls change nothing.
    void first_byte();
    void add_tokens(std::uint64_t prompt, std::uint64_t completion);
    // What an answer read whole reported (either may be unknown).
    void set_tokens(std::optional<std::uint64_t> prompt, std::optional<std::uint64_t> completion);
    // The same from a parsed usage object: a count that was not a non-negative integer is unknown.
    void set_tokens(const StrictUsage& u);
    // The answer ended. Later calls change nothing.
    void finish(unsigned status, std::uint64_t bytes_out, std::optional<std::string> error = std::nullopt);
    // The status the answer will have, for a finish that comes from the destructor.
    void status(unsigned s) { row_.status = s; }

    const usage::Row& row() const { return row_; }

private:
    std::shared_ptr<usage::Ledger> ledger_;
    std::shared_ptr<Metrics> metrics_;
    std::shared_ptr<const std::atomic<bool>> cut_by_drain_;
    usage::Row row_;
    std::chrono::steady_clock::time_point start_;
    bool finished_ = false;
};

// "default" for the default selection, else the upstream's name.
inline std::string upstream_label(const std::string& name) { return name.empty() ? "default" : name; }

}  // namespace tollmark
