// How many client connections the server keeps open at once.
#include <gtest/gtest.h>

#include "app/app.hpp"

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
        // stay for the process's own files, and a quarter of the rest (1024 at most) for idle
        // upstream connections.
        {std::nullopt, 256, 72},
        {std::nullopt, 1024, 360},
        {std::nullopt, 20000, 9456},
        {std::nullopt, 1048576, 523744},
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

// Every descriptor is accounted for: client connections, one upstream connection each, the
// idle ones and the reserve together stay within the limit.
TEST(ConnectionLimit, IdleUpstreamConnectionsFitBesideTheClients) {
    struct Case {
        std::uint64_t nofile;
        std::uint64_t idle;
    };
    for (Case c :
         {Case{256, 48}, Case{1024, 240}, Case{4160, 1024}, Case{1048576, 1024}, Case{64, 1}, Case{0, 1}}) {
        EXPECT_EQ(idle_connection_limit(c.nofile), c.idle) << c.nofile;
        const std::uint64_t clients = connection_limit(ServerConfig{}, c.nofile);
        if (c.nofile > 128) {
            EXPECT_LE(2 * clients + c.idle + kReservedDescriptors, c.nofile) << c.nofile;
        }
    }
}

}  // namespace
}  // namespace tollmark
