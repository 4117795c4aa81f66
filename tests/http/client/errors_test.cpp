// The classification of transfer failures, including the cases a loopback server cannot
// produce, and the text of an answer over its limit.
#include "http/client/errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tollmark::HttpError;
using namespace tollmark::http::detail;

TEST(TransferError, FlagsAndMessageFollowWhereTheTransferFailed) {
    struct Case {
        Stage stage;
        bool timed_out;
        const char* message;
        bool connect, timeout, body;
    };
    const char* send = "error sending request for url (https://api.example/v1/chat/completions)";
    const char* read = "error reading a body from connection";
    const std::vector<Case> cases{
        // Resolve, connect, proxy tunnel or TLS handshake: a connect failure, timed out or not.
        {Stage::Connect, false, send, true, false, false},
        {Stage::Connect, true, send, true, true, false},
        // The connection was there: the server took the request and did not answer (in time).
        {Stage::Exchange, false, send, false, false, false},
        {Stage::Exchange, true, send, false, true, false},
        // After the head everything is about the body.
        {Stage::Body, false, read, false, false, true},
        {Stage::Body, true, read, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "stage " << static_cast<int>(c.stage) << " timed out " << c.timed_out);
        HttpError e =
            transfer_error(c.stage, c.timed_out, "detail text", "https://api.example/v1/chat/completions");
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.connect, c.connect);
        EXPECT_EQ(e.timeout, c.timeout);
        EXPECT_EQ(e.body, c.body);
        EXPECT_FALSE(e.decode);
        EXPECT_FALSE(e.request);
        EXPECT_EQ(e.causes, std::vector<std::string>{"detail text"});
    }
}

TEST(AnswerLimit, TextNamesTheLimitInMebibytesWhenWhole) {
    struct Case {
        std::uint64_t limit;
        const char* text;
    };
    for (const Case& c :
         {Case{64u << 20, "answer larger than 64 MiB"}, Case{1u << 20, "answer larger than 1 MiB"},
          Case{(1u << 20) + 1, "answer larger than 1048577 bytes"},
          Case{1536u << 10, "answer larger than 1572864 bytes"}, Case{1000, "answer larger than 1000 bytes"},
          Case{1, "answer larger than 1 byte"}}) {
        const HttpError e = answer_too_large_error(c.limit);
        EXPECT_EQ(e.message, c.text);
        EXPECT_TRUE(e.body);
        EXPECT_FALSE(e.connect || e.timeout || e.request || e.decode);
    }
}

}  // namespace
