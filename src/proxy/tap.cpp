#include "proxy/tap.hpp"

#include <boost/asio/this_coro.hpp>

#include "accounting/metrics.hpp"
#include "log/log.hpp"
#include "util/elapsed.hpp"

namespace tollmark {

namespace {
constexpr auto kTarget = "tollmark::server::stream";

}  // namespace

SseTapStream::SseTapStream(http::BodyStream inner, std::string model, SseTapOptions options)
    : inner_(std::move(inner)),
      model_(std::move(model)),
      scanner_(
          [this](const Usage& total) {
              if (record_) record_->stream_usage(total);
          },
          options.format),
      filter_(options.hide_usage_event),
      record_(std::move(options.record)),
      metrics_(std::move(options.metrics)),
      start_(std::chrono::steady_clock::now()) {
    if (record_) record_->streamed();
    if (metrics_) metrics_->stream_opened();
}

SseTapStream::~SseTapStream() {
    if (!ended_) {
        if (scanner_.terminal_seen()) {
            // The client left after the event that ends the stream, before the upstream's end of
            // body came: every event was relayed, so the stream is complete.
            TM_INFO(
                kTarget,
                "Stream complete (model={} elapsed={:.1f}s bytes={}; the client closed after the last event)",
                model_, seconds_since(start_), bytes_);
            if (record_) record_->finish(record_->outcome().status, bytes_);
        } else if (record_) {
            // Dropped before the end: the client went away.
            record_->finish(record_->outcome().status, bytes_, Failure::ClientGone);
        }
    }
    if (metrics_) metrics_->stream_closed();
}

boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> SseTapStream::next() {
    std::expected<std::optional<std::string>, HttpError> item;
    if (ending_) {
        item = std::move(*ending_);
        ending_.reset();
    } else {
        for (;;) {
            item = co_await inner_.next();
            if (!item || !*item) break;
            if (filter_) {
                scanner_.filter(**item);
                // All of it dropped or held back. Unless more is already there, the writer gets
                // the empty piece (it writes nothing) and sends what it has gathered before
                // this waits for the upstream.
                if ((*item)->empty() && inner_.ready()) continue;
            } else {
                scanner_.feed(**item);
            }
            bytes_ += (*item)->size();
            if (record_ && bytes_ > 0) record_->first_byte();
            co_return item;
        }
        // What was held back for its line end goes out before the end or the break.
        if (filter_ && scanner_.pending_bytes() > 0) {
            ending_ = std::move(item);
            std::string held = scanner_.take_held();
            bytes_ += held.size();
            if (record_) record_->first_byte();
            co_return std::optional<std::string>(std::move(held));
        }
    }
    if (!item) {
        // The client went away and the relay was cancelled: no break to report (the destructor
        // records how far it got).
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) co_return item;
        ended_ = true;
        const auto& e = item.error();
        if (scanner_.terminal_seen()) {
            // Every event was relayed; only the end of the body was lost. The client still sees
            // the cut, but the stream did what it was asked.
            TM_INFO(kTarget,
                    "Stream complete (model={} elapsed={:.1f}s bytes={}; the body's end was cut: {})", model_,
                    seconds_since(start_), bytes_, error_chain(e));
            if (record_) record_->finish(record_->outcome().status, bytes_);
            co_return item;
        }
        TM_ERROR(kTarget,
                 "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
                 "timeout={}): {}",
                 model_, seconds_since(start_), bytes_, e.connect, e.timeout, error_chain(e));
        if (record_) record_->finish(record_->outcome().status, bytes_, Failure::StreamBreak);
        co_return item;
    }
    ended_ = true;
    TM_INFO(kTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_, seconds_since(start_),
            bytes_);
    if (record_) record_->finish(record_->outcome().status, bytes_);
    co_return item;
}

}  // namespace tollmark
