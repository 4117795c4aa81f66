#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace tollmark {
namespace {

constexpr std::string_view kDefaultUrl = "https://default.example/v1";

UpstreamConfig upstream(std::string name, std::vector<std::string> models,
                        std::optional<std::string> key = std::nullopt,
                        std::optional<std::string> ua = std::nullopt) {
    std::string url = "https://" + name + ".example/v1";
    return {std::move(name), std::move(url), std::move(key), std::move(ua), std::move(models)};
}

// A: m1 (key, user agent); B: m2 (no key); C: m3 (key). Profiles refer to them by name; X and
// Y name no upstream.
Config routing_config() {
    Config c;
    c.server.upstream_url = std::string(kDefaultUrl);
    c.upstreams = {
        upstream("A", {"m1"}, "key-a", "agent-a"),
        upstream("B", {"m2"}),
        upstream("C", {"m3"}, "key-c"),
    };
    c.api_key_profiles = {
        {"p", "k", {"A", "B"}},
        {"unresolvable", "kx", {"X", "Y"}},
        {"first-dup", "dup", {"B"}},
        {"second-dup", "dup", {"A"}},
        {"skips-unknown", "ks", {"X", "C", "X", "B"}},
        {"repeats", "kr", {"B", "B", "A"}},
        {"empty-key", "", {"C"}},
        {"empty-chain", "ke", {}},
    };
    return c;
}

struct Want {
    std::string_view url;
    std::optional<std::string_view> api_key;
    std::optional<std::string_view> user_agent;
};

const Want kA{"https://A.example/v1", "key-a", "agent-a"};
const Want kB{"https://B.example/v1", std::nullopt, std::nullopt};
const Want kC{"https://C.example/v1", "key-c", std::nullopt};
const Want kDefault{kDefaultUrl, std::nullopt, std::nullopt};

struct ResolveCase {
    std::string name;
    std::string model;
    std::optional<std::string> token;
    Want want;
    std::optional<std::string> profile;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class ResolveTable : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTable, SelectsUpstreamAndProfile) {
    const ResolveCase& t = GetParam();
    const Config c = routing_config();
    std::optional<std::string_view> token;
    if (t.token) token = *t.token;

    const UpstreamSelection sel = c.resolve_upstream(t.model, token);
    EXPECT_EQ(sel.url, t.want.url);
    EXPECT_EQ(sel.api_key, t.want.api_key);
    EXPECT_EQ(sel.user_agent, t.want.user_agent);
    // The statistics key names the profile that chose the upstream.
    EXPECT_EQ(profile_name(c, token), t.profile);

    const UpstreamSelection again = resolve_upstream(c, t.model, token);
    EXPECT_EQ(again.url, sel.url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTable,
    ::testing::Values(
        // Model route (no token, or a token of no profile).
        ResolveCase{"model_listed_by_b", "m2", std::nullopt, kB, std::nullopt},
        ResolveCase{"model_listed_by_a_copies_key_and_agent", "m1", std::nullopt, kA, std::nullopt},
        ResolveCase{"model_listed_nowhere", "m9", std::nullopt, kDefault, std::nullopt},
        ResolveCase{"model_case_differs", "M2", std::nullopt, kDefault, std::nullopt},
        ResolveCase{"model_with_trailing_space", "m2 ", std::nullopt, kDefault, std::nullopt},
        ResolveCase{"unknown_token_uses_model_route", "m3", "nope", kC, std::nullopt},
        ResolveCase{"token_case_differs_from_key", "m9", "K", kDefault, std::nullopt},
        // Profile route.
        ResolveCase{"chain_member_listing_model", "m2", "k", kB, "p"},
        ResolveCase{"head_listing_model", "m1", "k", kA, "p"},
        ResolveCase{"model_outside_chain_goes_to_head", "m3", "k", kA, "p"},
        ResolveCase{"model_listed_nowhere_goes_to_head", "m9", "k", kA, "p"},
        ResolveCase{"unresolvable_chain_gives_default_even_if_listed", "m1", "kx", kDefault, "unresolvable"},
        ResolveCase{"empty_chain_gives_default", "m2", "ke", kDefault, "empty-chain"},
        ResolveCase{"duplicate_key_first_profile_decides", "m1", "dup", kB, "first-dup"},
        ResolveCase{"unknown_entries_skipped_head_is_c", "m9", "ks", kC, "skips-unknown"},
        ResolveCase{"unknown_entries_skipped_later_match", "m2", "ks", kB, "skips-unknown"},
        ResolveCase{"repeated_entry_resolved_twice", "m1", "kr", kA, "repeats"},
        ResolveCase{"empty_token_matches_empty_key", "m1", "", kC, "empty-key"}),
    [](const auto& row) { return row.param.name; });

TEST(ResolveUpstream, NothingConfiguredGoesToDefaultUrl) {
    Config c;
    c.server.upstream_url = std::string(kDefaultUrl);
    for (const std::optional<std::string_view> token :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"k"},
          std::optional<std::string_view>{""}}) {
        const auto sel = c.resolve_upstream("gpt-4o", token);
        EXPECT_EQ(sel.url, kDefaultUrl);
        EXPECT_FALSE(sel.api_key);
        EXPECT_FALSE(sel.user_agent);
        EXPECT_FALSE(profile_name(c, token));
    }
    // With no key to send, the client's own value goes through unchanged.
    const auto auth = outgoing_auth(c.resolve_upstream("gpt-4o", "k"), "Bearer k");
    EXPECT_EQ(auth.authorization, "Bearer k");
    EXPECT_EQ(auth.source, "client-passthrough");
}

// The selection says how the key goes and which anthropic-version to send when the client
// sends none.
TEST(ResolveUpstream, ApiAndVersionOfTheSelection) {
    Config c;
    c.upstreams = {upstream("A", {"a"}), upstream("B", {"b"}), upstream("C", {"c"})};
    c.upstreams[0].api = UpstreamApi::Anthropic;
    c.upstreams[1].api = UpstreamApi::Anthropic;
    c.upstreams[1].anthropic_version = "2024-10-22";
    c.upstreams[2].anthropic_version = "2023-01-01";  // an OpenAI-style gateway that wants one
    struct Case {
        const char* model;
        UpstreamApi api;
        std::optional<std::string> version;
    };
    for (const Case& t : {
             Case{"a", UpstreamApi::Anthropic, "2023-06-01"},
             Case{"b", UpstreamApi::Anthropic, "2024-10-22"},
             Case{"c", UpstreamApi::OpenAi, "2023-01-01"},
             Case{"elsewhere", UpstreamApi::OpenAi, std::nullopt},
         }) {
        SCOPED_TRACE(t.model);
        const auto sel = c.resolve_upstream(t.model, std::nullopt);
        EXPECT_EQ(sel.api, t.api);
        EXPECT_EQ(sel.anthropic_version, t.version);
    }
    EXPECT_EQ(default_anthropic_version(), "2023-06-01");
}

TEST(ResolveUpstream, EmptyTokenMatchesNothingWithoutEmptyKey) {
    Config c = routing_config();
    std::erase_if(c.api_key_profiles, [](const ApiKeyProfile& p) { return p.key.empty(); });
    const auto sel = c.resolve_upstream("m2", std::string_view{});
    EXPECT_EQ(sel.url, kB.url);
    EXPECT_FALSE(profile_name(c, std::string_view{}));
}

TEST(ResolveUpstream, DuplicateUpstreamNamesResolveToFirstInFileOrder) {
    Config c;
    c.upstreams = {upstream("A", {}, "first"), upstream("A", {"m1"}, "second")};
    c.upstreams[1].url = "https://second.example/v1";
    c.api_key_profiles = {{"p", "k", {"A"}}};
    // The first "A" is the chain's head even though only the second lists the model.
    EXPECT_EQ(c.resolve_upstream("m1", "k").api_key, "first");
    EXPECT_EQ(c.resolve_upstream("m1", std::nullopt).api_key, "second");
}

struct AuthValueCase {
    std::string name;
    std::string header;
    bool kept;
};

void PrintTo(const AuthValueCase& c, std::ostream* os) { *os << c.name; }

class ClientAuthorizationValue : public ::testing::TestWithParam<AuthValueCase> {};

TEST_P(ClientAuthorizationValue, KeepsOnlyVisibleAsciiAndTabs) {
    const auto& t = GetParam();
    const auto v = client_authorization_value(t.header);
    ASSERT_EQ(v.has_value(), t.kept);
    if (v) {
        EXPECT_EQ(*v, t.header);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientAuthorizationValue,
                         ::testing::Values(AuthValueCase{"bearer", "Bearer sk-123", true},
                                           AuthValueCase{"tab_and_edges", "\t !~", true},
                                           AuthValueCase{"empty", "", true},
                                           AuthValueCase{"del", "Bearer \x7F", false},
                                           AuthValueCase{"unit_separator", "Bearer \x1F", false},
                                           AuthValueCase{"line_feed", "Bearer a\nb", false},
                                           AuthValueCase{"carriage_return", "Bearer a\r", false},
                                           AuthValueCase{"nul", std::string("Bearer a\0b", 10), false},
                                           AuthValueCase{"utf8", "Bearer caf\xC3\xA9", false},
                                           AuthValueCase{"high_byte", "\xFF", false}),
                         [](const auto& row) { return row.param.name; });

TEST(ClientToken, OnlyTheTwoBearerSpellings) {
    struct Row {
        std::optional<std::string_view> authorization;
        std::optional<std::string_view> token;
    };
    const Row rows[] = {
        {"Bearer k", "k"},
        {"bearer k", "k"},
        {"Bearer ", ""},
        {"Bearer  k", " k"},
        {"Bearer k k", "k k"},
        {"BEARER k", std::nullopt},
        {"BeArEr k", std::nullopt},
        {"Bearer", std::nullopt},
        {"Bearerk", std::nullopt},
        {"Bearer\tk", std::nullopt},
        {"Basic dXNlcjpwYXNz", std::nullopt},
        {" Bearer k", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(client_token(r.authorization), r.token)
            << (r.authorization ? std::string(*r.authorization) : "<absent>");
    }
}

TEST(OutgoingAuth, AuthorizationTable) {
    const UpstreamSelection keyed{"https://a.example/v1", "sk-upstream", std::nullopt};
    const UpstreamSelection unkeyed{"https://b.example/v1", std::nullopt, "agent"};

    // The configured key wins and the client's value is not sent.
    auto a = outgoing_auth(keyed, "Bearer client-secret");
    EXPECT_EQ(a.authorization, "Bearer sk-upstream");
    EXPECT_EQ(a.source, "upstream-config");
    a = outgoing_auth(keyed, std::nullopt);
    EXPECT_EQ(a.authorization, "Bearer sk-upstream");
    EXPECT_EQ(a.source, "upstream-config");

    // Passed through byte for byte, whatever the scheme.
    for (std::string_view client : {"BEARER k", "Basic dXNlcjpwYXNz", "Bearer ", ""}) {
        a = outgoing_auth(unkeyed, client);
        EXPECT_EQ(a.authorization, client);
        EXPECT_EQ(a.source, "client-passthrough");
    }

    a = outgoing_auth(unkeyed, std::nullopt);
    EXPECT_FALSE(a.authorization);
    EXPECT_EQ(a.source, "none");

    // An empty configured key is still a configured key.
    const UpstreamSelection empty_key{"https://c.example/v1", "", std::nullopt};
    a = outgoing_auth(empty_key, "Bearer client");
    EXPECT_EQ(a.authorization, "Bearer ");
    EXPECT_EQ(a.source, "upstream-config");
}

// From the header to the outgoing credentials: an upper-case scheme yields no token (so no
// profile), yet the value is still forwarded when the selection carries no key.
TEST(OutgoingAuth, UpperCaseSchemeIsPassedThroughWithoutProfile) {
    const Config c = routing_config();
    const auto value = client_authorization_value("BEARER k");
    const auto token = client_token(value);
    EXPECT_FALSE(token);
    EXPECT_FALSE(profile_name(c, token));
    const auto sel = c.resolve_upstream("m2", token);  // model route: B, no key
    EXPECT_EQ(sel.url, kB.url);
    const auto auth = outgoing_auth(sel, value);
    EXPECT_EQ(auth.authorization, "BEARER k");
    EXPECT_EQ(auth.source, "client-passthrough");

    // The lower-case scheme selects profile "p", whose head A has a key: the client's token
    // stays home.
    const auto lower = client_authorization_value("bearer k");
    const auto sel_p = c.resolve_upstream("m9", client_token(lower));
    const auto auth_p = outgoing_auth(sel_p, lower);
    EXPECT_EQ(auth_p.authorization, "Bearer key-a");
    EXPECT_EQ(auth_p.source, "upstream-config");
}

}  // namespace
}  // namespace tollmark
