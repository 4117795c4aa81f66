#include "proxy/headers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tollmark {
namespace {

using Headers = std::vector<http::Header>;

// One header and where it may go: to a remote upstream with the client's request, back to the
// client with an upstream's answer read whole, and with one relayed as a stream. nullopt: that
// way is not what the row is about.
struct Row {
    std::string name;
    std::string value;
    std::optional<bool> up;
    std::optional<bool> back;
    std::optional<bool> back_on_stream;  // nullopt: as `back`
};

std::optional<bool> on_stream(const Row& r) { return r.back_on_stream ? r.back_on_stream : r.back; }

const std::string kLongest(kMaxPassedHeaderValue, 'v');
const std::string kTooLong(kMaxPassedHeaderValue + 1, 'v');

const std::vector<Row>& rows() {
    static const std::vector<Row> all = {
        // What clients send for the upstream's sake: tracing, prompt-cache affinity, betas.
        {"OpenAI-Organization", "org-1", true, {}},
        {"OpenAI-Project", "proj-1", true, {}},
        {"OpenAI-Beta", "assistants=v2", true, {}},
        {"X-Stainless-Lang", "js", true, {}},
        {"x-stainless-retry-count", "0", true, {}},
        {"session_id", "s-1", true, {}},
        {"x-client-request-id", "c-1", true, {}},
        {"x-session-affinity", "aff-1", true, {}},
        {"User-Agent", "OpenAI/JS 7.0.0", true, {}},
        {"anthropic-version", "2023-06-01", true, {}},
        {"Accept", "application/json", true, {}},
        // Hop-by-hop: one connection's business, either way.
        {"Connection", "keep-alive", false, false},
        {"Keep-Alive", "timeout=5", false, false},
        {"TE", "trailers", false, false},
        {"Trailer", "x-checksum", false, false},
        {"Transfer-Encoding", "chunked", false, false},
        {"Upgrade", "websocket", false, false},
        {"Proxy-Authorization", "Basic dTpw", false, false},
        {"proxy-connection", "keep-alive", false, false},
        {"Proxy-Authenticate", "Basic", false, false},
        {"Expect", "100-continue", false, false},
        // Framing the proxy redoes, and the proxy's own.
        {"Host", "api.example.com", false, false},
        {"Content-Length", "12", false, false},
        {"Content-Type", "application/json", false, false},
        {"X-Tollmark-Bypass", "true", false, false},
        {"x-tollmark-request-id", "forged", false, false},
        // The proxy reads the answer's bytes: it must get them unencoded unless it says so.
        {"Accept-Encoding", "gzip, br", false, {}},
        // A browser's, and credentials (what the upstream gets is the configuration's call).
        {"Origin", "http://localhost:3000", false, {}},
        {"Referer", "http://localhost:3000/chat", false, {}},
        {"Cookie", "session=secret", false, {}},
        {"Authorization", "Bearer sk-client", false, {}},
        {"X-Api-Key", "sk-ant-client", false, {}},
        // What clients read off an answer: retries, timing, the request's id.
        {"retry-after", "7", {}, true},
        {"retry-after-ms", "7000", {}, true},
        {"openai-processing-ms", "123", {}, true},
        {"openai-version", "2020-10-01", {}, true},
        {"x-request-id", "req-9", {}, true},
        {"X-RateLimit-Remaining-Tokens", "77", {}, true},
        {"request-id", "req_01", {}, true},
        // An answer's headers that would speak for the proxy's own origin.
        {"Set-Cookie", "a=b; Path=/", {}, false},
        {"set-cookie2", "a=b", {}, false},
        {"Alt-Svc", "h3=\":443\"", {}, false},
        {"Strict-Transport-Security", "max-age=31536000", {}, false},
        {"Access-Control-Allow-Origin", "*", {}, false},
        {"access-control-expose-headers", "x-request-id", {}, false},
        // The body is relayed as it came; the caller sets its encoding.
        {"Content-Encoding", "gzip", {}, false},
        // A stream gets the proxy's own caching and buffering headers.
        {"Cache-Control", "no-store", {}, true, false},
        {"X-Accel-Buffering", "yes", {}, true, false},
        // Values: visible ASCII and tabs, and no longer than the bound.
        {"x-long", kLongest, true, true},
        {"x-too-long", kTooLong, false, false},
        {"x-tab", "a\tb", true, true},
        {"x-latin", "caf\xc3\xa9", false, false},
        {"x-high", "\xff", false, false},
        {"x-control", "a\x01z", false, false},
        {"x-delete", "a\x7fz", false, false},
        {"x-newline", "a\nSet-Cookie: x=1", false, false},
    };
    return all;
}

Headers one(const Row& r) { return {{r.name, r.value}}; }

Headers back(const Headers& upstream, bool stream) {
    Headers out;
    append_headers_for_client(upstream, stream, out);
    return out;
}

TEST(HeadersForUpstream, EachHeaderAlone) {
    for (const Row& r : rows()) {
        if (!r.up) continue;
        SCOPED_TRACE(r.name);
        const Headers got = headers_for_upstream(one(r));
        EXPECT_EQ(got.size(), *r.up ? 1u : 0u);
        if (*r.up && got.size() == 1) {
            EXPECT_EQ(got[0].name, r.name);  // the client's spelling
            EXPECT_EQ(got[0].value, r.value);
        }
    }
}

TEST(HeadersForClient, EachHeaderAlone) {
    for (const Row& r : rows()) {
        for (const bool stream : {false, true}) {
            const auto want = stream ? on_stream(r) : r.back;
            if (!want) continue;
            SCOPED_TRACE(r.name + (stream ? " (stream)" : ""));
            const Headers got = back(one(r), stream);
            EXPECT_EQ(got.size(), *want ? 1u : 0u);
            if (*want && got.size() == 1) {
                EXPECT_EQ(got[0].name, r.name);
                EXPECT_EQ(got[0].value, r.value);
            }
        }
    }
}

// All rows at once: those that pass keep their order, and nothing in between is lost or added.
// Rows that do not say which way they go are left out of each comparison.
template <class Way>
void expect_in_order(const Headers& got, Way way) {
    std::vector<std::string> passed;
    for (const auto& h : got) {
        for (const Row& r : rows()) {
            if (r.name == h.name && way(r)) passed.push_back(h.name);
        }
    }
    std::vector<std::string> want;
    for (const Row& r : rows()) {
        if (way(r).value_or(false)) want.push_back(r.name);
    }
    EXPECT_EQ(passed, want);
}

TEST(Headers, AllTogetherKeepTheirOrder) {
    Headers all;
    for (const Row& r : rows()) all.push_back({r.name, r.value});
    expect_in_order(headers_for_upstream(all), [](const Row& r) { return r.up; });
    expect_in_order(back(all, false), [](const Row& r) { return r.back; });
    expect_in_order(back(all, true), on_stream);
}

// A header that a Connection header names is that connection's: dropped either way, whatever
// the letter case and the blanks around the names, over one or several Connection headers.
TEST(Headers, NamesListedInConnectionAreDropped) {
    struct Case {
        const char* name;
        Headers connection;
        bool dropped;
    };
    const Case cases[] = {
        {"alone", {{"Connection", "x-hop"}}, true},
        {"among others, other case", {{"Connection", "keep-alive, X-Hop"}}, true},
        {"blanks around", {{"connection", " \tx-a ,  x-hop\t, x-b"}}, true},
        {"second Connection header", {{"Connection", "close"}, {"Connection", "x-hop"}}, true},
        {"a longer name is another name", {{"Connection", "x-hopper, x-ho"}}, false},
        {"empty list items", {{"Connection", ",,"}}, false},
        {"no Connection header", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers in = c.connection;
        in.push_back({"x-hop", "1"});
        in.push_back({"x-kept", "2"});
        const Headers want = c.dropped ? Headers{{"x-kept", "2"}} : Headers{{"x-hop", "1"}, {"x-kept", "2"}};
        auto pairs = [](const Headers& h) {
            std::vector<std::pair<std::string, std::string>> out;
            for (const auto& x : h) out.emplace_back(x.name, x.value);
            return out;
        };
        EXPECT_EQ(pairs(headers_for_upstream(in)), pairs(want));
        EXPECT_EQ(pairs(back(in, false)), pairs(want));
        EXPECT_EQ(pairs(back(in, true)), pairs(want));
    }
    // An answer header clients read is dropped too when the upstream's Connection names it.
    EXPECT_TRUE(back({{"Connection", "retry-after"}, {"retry-after", "5"}}, false).empty());
}

// The caller's own headers stay first; the upstream's are appended after them.
TEST(HeadersForClient, AppendsAfterWhatIsThere) {
    Headers out = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
    append_headers_for_client({{"cache-control", "no-store"}, {"x-request-id", "r1"}}, true, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].name, "content-type");
    EXPECT_EQ(out[1].value, "no-cache");
    EXPECT_EQ(out[2].name, "x-request-id");
}

}  // namespace
}  // namespace tollmark
