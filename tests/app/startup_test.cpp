// The base URL the start-up summary gives clients, for each kind of bind address.
#include <gtest/gtest.h>

#include <string>

#include "app/startup.hpp"

namespace tollmark {
namespace {

TEST(StartupSummary, BaseUrlForEveryKindOfBindAddress) {
    struct Case {
        std::string bind;
        std::string url;
    };
    for (const Case& c : {
             Case{"127.0.0.1:8080", "http://127.0.0.1:8080"},
             Case{"0.0.0.0:8080", "http://127.0.0.1:8080"},
             Case{"[::]:8080", "http://[::1]:8080"},
             Case{"[::1]:8080", "http://[::1]:8080"},
             Case{"192.168.1.20:9000", "http://192.168.1.20:9000"},
         }) {
        SCOPED_TRACE(c.bind);
        auto addr = http::parse_socket_address(c.bind);
        ASSERT_TRUE(addr);
        EXPECT_EQ(client_base_url(*addr, addr->port), c.url);
    }
    // Port 0 binds a free port: the summary shows the one bound.
    auto any = http::parse_socket_address("127.0.0.1:0");
    ASSERT_TRUE(any);
    EXPECT_EQ(client_base_url(*any, 41234), "http://127.0.0.1:41234");
}

TEST(StartupSummary, ShowsHostsButNoCredentials) {
    Config c;
    c.server.upstream_url = "https://user:pw-secret@api.test/v1";
    c.llm.endpoint = "http://me:local-secret@127.0.0.1:8081/v1/chat/completions";
    c.upstreams.push_back({.name = "many",
                           .url = "https://k:url-secret@many.test:8443/v1",
                           .api_key = "sk-secret",
                           .models = {"a", "b", "c", "d", "e", "f"}});
    auto addr = http::parse_socket_address("127.0.0.1:8080");
    ASSERT_TRUE(addr);
    std::string all;
    for (const auto& line : startup_summary(c, *addr, 8080)) all += line + "\n";
    EXPECT_EQ(all,
              "Clients: use http://127.0.0.1:8080/v1 as the OpenAI base URL\n"
              "Dashboard: http://127.0.0.1:8080/dashboard\n"
              "Local model qwen2-vl-7b-instruct-q4_k_m at http://127.0.0.1:8081/v1/chat/completions\n"
              "Upstream \"many\" at many.test:8443 (models: a, b, c, d and 2 more, its own key)\n"
              "Default upstream at api.test:443 (every other model)\n");
}

}  // namespace
}  // namespace tollmark
