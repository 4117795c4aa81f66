#include "server/record.hpp"

#include "answer/usage.hpp"
#include "server/metrics.hpp"

namespace tollmark {

namespace {
double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

RequestRecord::RequestRecord(std::shared_ptr<usage::Ledger> ledger, std::shared_ptr<Metrics> metrics,
                             std::string endpoint, std::string requested_model,
                             std::optional<std::string> profile, std::uint64_t bytes_in,
                             std::shared_ptr<const std::atomic<bool>> cut_by_drain)
    : ledger_(std::move(ledger)),
      metrics_(std::move(metrics)),
      cut_by_drain_(std::move(cut_by_drain)),
      start_(std::chrono::steady_clock::now()) {
    row_.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    row_.endpoint = std::move(endpoint);
    row_.answering_model = requested_model;
    row_.requested_model = std::move(requested_model);
    row_.profile = std::move(profile);
    row_.bytes_in = bytes_in;
}

RequestRecord::~RequestRecord() {
    if (!finished_) finish(row_.status ? row_.status : 499, 0, "client_gone");
}

void RequestRecord::route(std::string route, std::string answering_model, std::string upstream) {
    row_.route = std::move(route);
    row_.answering_model = std::move(answering_model);
    row_.upstream = std::move(upstream);
}

void RequestRecord::first_byte() {
    if (!row_.ttfb_ms) row_.ttfb_ms = ms_since(start_);
}

void RequestRecord::add_tokens(std::uint64_t prompt, std::uint64_t completion) {
    row_.prompt_tokens = row_.prompt_tokens.value_or(0) + prompt;
    row_.completion_tokens = row_.completion_tokens.value_or(0) + completion;
}

void RequestRecord::set_tokens(std::optional<std::uint64_t> prompt, std::optional<std::uint64_t> completion) {
    row_.prompt_tokens = prompt;
    row_.completion_tokens = completion;
}

void RequestRecord::set_tokens(const StrictUsage& u) {
    set_tokens(u.prompt_ok ? std::optional(u.usage.prompt_tokens) : std::nullopt,
               u.completion_ok ? std::optional(u.usage.completion_tokens) : std::nullopt);
}

void RequestRecord::finish(unsigned status, std::uint64_t bytes_out, std::optional<std::string> error) {
    if (finished_) return;
    finished_ = true;
    row_.status = status;
    row_.bytes_out = bytes_out;
    row_.error = std::move(error);
    // Ended unfinished after the drain cut what was in flight: the stop did it, not the client.
    if (row_.error == "client_gone" && cut_by_drain_ && cut_by_drain_->load()) row_.error = "shutdown";
    row_.total_ms = ms_since(start_);
    if (!row_.ttfb_ms && !row_.streamed) row_.ttfb_ms = row_.total_ms;
    if (row_.route.empty()) row_.route = "remote";
    if (metrics_) metrics_->observe(row_);
    if (ledger_) ledger_->record(std::move(row_));
}

}  // namespace tollmark
