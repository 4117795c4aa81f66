#include "accounting/record.hpp"

#include "accounting/costs.hpp"
#include "accounting/metrics.hpp"
#include "accounting/stats.hpp"
#include "accounting/stats_book.hpp"
#include "answer/usage.hpp"
#include "util/clock.hpp"
#include "util/elapsed.hpp"

namespace tollmark {

usage::Row Outcome::row() const {
    usage::Row r;
    r.time_ms = time_ms;
    r.endpoint = label(endpoint);
    r.route = label(route);
    r.requested_model = requested_model;
    r.answering_model = answering_model;
    r.upstream = upstream;
    r.profile = profile;
    r.streamed = streamed;
    r.status = status;
    r.prompt_tokens = prompt_tokens;
    r.completion_tokens = completion_tokens;
    r.cached_tokens = cached_tokens;
    r.cache_write_tokens = cache_write_tokens;
    r.ttfb_ms = ttfb_ms;
    r.total_ms = total_ms;
    r.bytes_in = bytes_in;
    r.bytes_out = bytes_out;
    if (failure != Failure::None) r.error = std::string(label(failure));
    return r;
}

RequestRecord::RequestRecord(Sinks sinks, Endpoint endpoint, std::string requested_model,
                             std::optional<std::string> profile, std::uint64_t bytes_in)
    : sinks_(std::move(sinks)), start_(std::chrono::steady_clock::now()) {
    o_.time_ms = clock::wall_ms();
    o_.endpoint = endpoint;
    o_.answering_model = requested_model;
    o_.requested_model = std::move(requested_model);
    o_.profile = std::move(profile);
    o_.bytes_in = bytes_in;
    if (sinks_.stats) sinks_.stats->request_arrived();
}

RequestRecord::~RequestRecord() {
    if (!finished_) finish(o_.status ? o_.status : 499, 0, Failure::ClientGone);
}

void RequestRecord::route(Route route, std::string answering_model, std::string upstream) {
    // A stream counted under the local model at its start keeps that name for its count.
    if (route == Route::Fallback && o_.local()) o_.planned_local_model = o_.answering_model;
    o_.route = route;
    o_.answering_model = std::move(answering_model);
    o_.upstream = std::move(upstream);
}

void RequestRecord::head(unsigned status, const std::vector<http::Header>& headers) {
    o_.head_seen = true;
    o_.status = status;
    if (o_.local()) return;
    o_.remote_head_seen = true;
    o_.rate_limits.clear();
    for (const auto& h : headers) {
        if (is_rate_limit_header(h.name, h.value)) o_.rate_limits.push_back(h);
    }
    o_.rate_limit_stamp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                         std::chrono::steady_clock::now().time_since_epoch())
                                                         .count());
}

void RequestRecord::first_byte() {
    if (!o_.ttfb_ms) o_.ttfb_ms = ms_since(start_);
}

void RequestRecord::stream_usage(const Usage& total) {
    o_.prompt_tokens = total.prompt_tokens;
    o_.completion_tokens = total.completion_tokens;
    o_.cached_tokens = total.cached_tokens;
    o_.cache_write_tokens = total.cache_write_tokens;
}

void RequestRecord::set_tokens(const StrictUsage& u) {
    o_.tokens_read = true;
    o_.prompt_tokens = u.prompt_ok ? std::optional(u.usage.prompt_tokens) : std::nullopt;
    o_.completion_tokens = u.completion_ok ? std::optional(u.usage.completion_tokens) : std::nullopt;
    o_.cached_tokens = u.prompt_ok ? std::optional(u.usage.cached_tokens) : std::nullopt;
    o_.cache_write_tokens = u.prompt_ok ? std::optional(u.usage.cache_write_tokens) : std::nullopt;
}

void RequestRecord::finish(unsigned status, std::uint64_t bytes_out, Failure failure) {
    if (finished_) return;
    finished_ = true;
    o_.status = status;
    o_.bytes_out = bytes_out;
    o_.failure = failure;
    // Ended unfinished after the drain cut what was in flight: the stop did it, not the client.
    if (failure == Failure::ClientGone && sinks_.cut_by_drain && sinks_.cut_by_drain->load()) {
        o_.failure = Failure::Shutdown;
    }
    o_.total_ms = ms_since(start_);
    if (!o_.ttfb_ms && !o_.streamed) o_.ttfb_ms = o_.total_ms;
    observe(o_, sinks_, &reservation_);
}

void observe(const Outcome& o, const Sinks& sinks, accounting::Budgets::Reservation* reservation) {
    if (sinks.stats) sinks.stats->observe(o);
    usage::Row row = o.row();
    if (sinks.prices) accounting::apply_prices(*sinks.prices, row, o.remote_upstream);
    if (reservation) reservation->settle(accounting::Money::from_pico(row.cost_pico.value_or(0)));
    if (sinks.metrics) sinks.metrics->observe(row);
    if (sinks.ledger) sinks.ledger->record(std::move(row));
}

}  // namespace tollmark
