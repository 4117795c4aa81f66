// Feeds server-sent-event text to the usage scanner twice: in one piece, and cut into chunks
// at positions taken from the input. The usage found must not depend on the chunking, and
// neither must the bytes that the filtering mode relays (which reads the same usage).
// This holds for each way of writing usage: chat, the other endpoints, the Messages API.
//
// Input layout: byte 0 = number of cut positions (mod 32), then two bytes per position, then
// the stream text. Lines longer than the scanner's unfinished-line limit are read differently
// by design when they straddle chunks, so inputs that long are not checked.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "answer/sse_scanner.hpp"

namespace {

std::vector<tollmark::Usage> scan(std::string_view text, const std::vector<std::size_t>& cuts,
                                  tollmark::UsageFormat format = tollmark::UsageFormat::Chat) {
    std::vector<tollmark::Usage> found;
    tollmark::SseUsageScanner scanner([&](const tollmark::Usage& u) { found.push_back(u); }, format);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        scanner.feed(text.substr(at, cut - at));
        at = cut;
    }
    scanner.feed(text.substr(at));
    if (scanner.pending_bytes() > tollmark::SseUsageScanner::kMaxPendingLine) std::abort();
    // The totals reported are the totals kept; the cache counts are parts of the prompt.
    if (!found.empty() && !(found.back() == scanner.usage())) std::abort();
    for (const auto& u : found) {
        if (u.cached_tokens > u.prompt_tokens || u.cache_write_tokens > u.prompt_tokens - u.cached_tokens)
            std::abort();
    }
    return found;
}

struct Filtered {
    std::vector<tollmark::Usage> found;
    std::string relayed;
};

Filtered filter(std::string_view text, const std::vector<std::size_t>& cuts) {
    Filtered out;
    tollmark::SseUsageScanner scanner([&](const tollmark::Usage& u) { out.found.push_back(u); });
    std::size_t at = 0;
    auto piece = [&](std::size_t to) {
        std::string chunk(text.substr(at, to - at));
        scanner.filter(chunk);
        out.relayed += chunk;
        at = to;
    };
    for (std::size_t cut : cuts) piece(cut);
    piece(text.size());
    if (scanner.pending_bytes() > tollmark::SseUsageScanner::kMaxPendingLine) std::abort();
    out.relayed += scanner.take_held();
    return out;
}

void compare(const std::vector<tollmark::Usage>& whole, const std::vector<tollmark::Usage>& other,
             const char* how) {
    if (whole != other) {
        std::fprintf(stderr, "usage differs when fed %s: %zu events whole, %zu %s\n", how, whole.size(),
                     other.size(), how);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t ncuts = data[0] % 32;
    if (size < 1 + 2 * ncuts) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1 + 2 * ncuts), size - 1 - 2 * ncuts);
    if (text.size() > tollmark::SseUsageScanner::kMaxPendingLine) return 0;

    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < ncuts; ++i) {
        std::size_t pos = (static_cast<std::size_t>(data[1 + 2 * i]) << 8) | data[2 + 2 * i];
        cuts.push_back(text.empty() ? 0 : pos % (text.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());

    for (auto format : {tollmark::UsageFormat::Api, tollmark::UsageFormat::Messages}) {
        compare(scan(text, {}, format), scan(text, cuts, format), "chunked");
    }
    auto whole = scan(text, {});
    compare(whole, scan(text, cuts), "chunked");
    const Filtered fwhole = filter(text, {});
    compare(whole, fwhole.found, "through the filter");
    const Filtered fcut = filter(text, cuts);
    compare(whole, fcut.found, "through the filter, chunked");
    // The filter only ever takes bytes out, and the same ones however the text is cut.
    if (fcut.relayed != fwhole.relayed || fwhole.relayed.size() > text.size()) {
        std::fprintf(stderr, "filtered bytes differ when chunked\n");
        std::abort();
    }
    // Byte by byte is the harshest chunking; kept to short inputs so that runs stay fast.
    if (text.size() <= 4096) {
        std::vector<std::size_t> every(text.size() > 0 ? text.size() - 1 : 0);
        for (std::size_t i = 0; i < every.size(); ++i) every[i] = i + 1;
        compare(whole, scan(text, every), "byte by byte");
    }
    return 0;
}
