// The body of every relayed stream: hands each upstream chunk on unchanged while reading
// token usage from the event text, and logs the end or the break of the stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "accounting/record.hpp"
#include "answer/sse_scanner.hpp"
#include "http/client/client.hpp"
#include "http/server/server.hpp"

namespace tollmark {

struct SseTapOptions {
    // The proxy asked for usage on the client's behalf, so the closing usage-only event is
    // read but not relayed.
    bool hide_usage_event = false;
    // Where the stream's events carry their usage.
    UsageFormat format = UsageFormat::Chat;
    // Finished when the stream ends, breaks or is dropped; may be null.
    std::shared_ptr<RequestRecord> record;
    // Counts the stream as open while the tap lives; may be null.
    std::shared_ptr<Metrics> metrics;
};

class SseTapStream : public http::ChunkSource {
public:
    // `model` names the stream in log lines.
    SseTapStream(http::BodyStream inner, std::string model, SseTapOptions options = {});

    ~SseTapStream() override;
    SseTapStream(const SseTapStream&) = delete;
    SseTapStream& operator=(const SseTapStream&) = delete;

    boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next() override;
    bool ready() const override { return inner_.ready() || ending_.has_value(); }

    std::uint64_t byte_count() const { return bytes_; }

private:
    http::BodyStream inner_;
    std::string model_;
    SseUsageScanner scanner_;
    bool filter_;
    std::shared_ptr<RequestRecord> record_;
    std::shared_ptr<Metrics> metrics_;
    // The end or break of the inner stream, kept while the bytes held back go out first.
    std::optional<std::expected<std::optional<std::string>, HttpError>> ending_;
    std::uint64_t bytes_ = 0;
    // The end or the break was seen and recorded.
    bool ended_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace tollmark
