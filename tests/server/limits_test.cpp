// How many client connections the server keeps open at once.
#include <gtest/gtest.h>

#include "server/app.hpp"

namespace tollmark {
namespace {

TEST(ConnectionLimit, SetOrHalfOfWhatTheDescriptorLimitLeaves) {
    struct Case {
        std::optional<std::uint64_t> configured;
        std::uint64_t nofile;  // the soft descriptor limit
        std::uint64_t limit;
    };
    const Case cases[] = {
        // Each relayed answer holds a client connection and an upstream one; 64 descriptors
        // stay for the process's own files.
        {std::nullopt, 1024, 480},
        {std::nullopt, 20000, 9968},
        {std::nullopt, 1048576, 524256},
        {std::nullopt, 65, 1},
        // Never none at all, however low the descriptor limit.
        {std::nullopt, 64, 1},
        {std::nullopt, 0, 1},
        // A set value is taken as it is, above the descriptor limit too.
        {5, 1024, 5},
        {100000, 1024, 100000},
    };
    for (const Case& c : cases) {
        ServerConfig server;
        server.max_connections = c.configured;
        EXPECT_EQ(connection_limit(server, c.nofile), c.limit)
            << "configured " << c.configured.value_or(0) << ", descriptor limit " << c.nofile;
    }
}

}  // namespace
}  // namespace tollmark
