#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "config_test_util.hpp"

namespace tollmark {
namespace {

struct RuleCase {
    std::string name;
    std::string yaml;
    std::string error;  // empty: the configuration is valid
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class ValidationRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ValidationRules, FirstFailingRuleIsReported) {
    const RuleCase& c = GetParam();
    auto r = Config::from_yaml(c.yaml);
    if (c.error.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().debug();
        return;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Validation) << r.error().debug();
    EXPECT_EQ(r.error().payload(), c.error);
    EXPECT_EQ(r.error().display(), "Invalid configuration: " + c.error);
}

const std::string kBind = "server.bind must not be empty";
const std::string kEndpoint = "llm.endpoint must not be empty";
const std::string kThreshold = "routing.confidence_threshold must be between 0.0 and 1.0";
const std::string kDimension = "image_pipeline.max_dimension must be greater than 0";
const std::string kQuality = "image_pipeline.jpeg_quality must be between 1 and 100";
const std::string kAnswerLimit = "server.max_answer_bytes must be greater than 0";
const std::string kConnections = "server.max_connections must be greater than 0";
const std::string kResponses =
    "llm.responses_endpoint must be an http:// or https:// URL with a host, such as "
    "http://127.0.0.1:8081/v1/responses";

INSTANTIATE_TEST_SUITE_P(
    Rules, ValidationRules,
    ::testing::Values(
        RuleCase{"BindEmpty", "server: {bind: ''}", kBind},
        RuleCase{"BindBlankIsNotEmpty", "server: {bind: ' '}", ""},
        RuleCase{"EndpointEmpty", "llm: {endpoint: \"\"}", kEndpoint},
        RuleCase{"BindAndEndpointEmptyReportsBind", "server: {bind: ''}\nllm: {endpoint: ''}", kBind},
        RuleCase{"ThresholdZero", "routing: {confidence_threshold: 0.0}", ""},
        RuleCase{"ThresholdOne", "routing: {confidence_threshold: 1.0}", ""},
        RuleCase{"ThresholdAboveOne", "routing: {confidence_threshold: 1.5}", kThreshold},
        RuleCase{"ThresholdNegative", "routing: {confidence_threshold: -0.1}", kThreshold},
        RuleCase{"ThresholdNaNPasses", "routing: {confidence_threshold: .nan}", ""},
        RuleCase{"ThresholdInfinity", "routing: {confidence_threshold: .inf}", kThreshold},
        RuleCase{"ThresholdMinusInfinity", "routing: {confidence_threshold: -.Inf}", kThreshold},
        RuleCase{"DimensionZero", "image_pipeline: {max_dimension: 0}", kDimension},
        RuleCase{"QualityZero", "image_pipeline: {jpeg_quality: 0}", kQuality},
        RuleCase{"QualityOne", "image_pipeline: {jpeg_quality: 1}", ""},
        RuleCase{"QualityHundred", "image_pipeline: {jpeg_quality: 100}", ""},
        RuleCase{"QualityHundredOne", "image_pipeline: {jpeg_quality: 101}", kQuality},
        RuleCase{"QualityTopOfU8", "image_pipeline: {jpeg_quality: 255}", kQuality},
        RuleCase{"StreamIdleZero", "server: {stream_idle_timeout_secs: 0}",
                 "server.stream_idle_timeout_secs must be greater than 0"},
        RuleCase{"AnswerLimitZero", "server: {max_answer_bytes: 0}", kAnswerLimit},
        RuleCase{"AnswerLimitOneByte", "server: {max_answer_bytes: 1}", ""},
        RuleCase{"AnswerLimitTopOfU64", "server: {max_answer_bytes: 18446744073709551615}", ""},
        RuleCase{"ConnectionsZero", "server: {max_connections: 0}", kConnections},
        RuleCase{"ConnectionsOne", "server: {max_connections: 1}", ""},
        RuleCase{"ConnectionsNullMeansDerived", "server: {max_connections: null}", ""},
        RuleCase{"ConnectionsEmptyMeansDerived", "server: {max_connections: }", ""},
        // Earlier rules win over later ones, whatever the order of the keys in the file.
        RuleCase{"AnswerLimitBeforeConnections", "server: {max_connections: 0, max_answer_bytes: 0}",
                 kAnswerLimit},
        RuleCase{"UrlRuleBeforeAnswerLimit",
                 "server: {max_answer_bytes: 0, upstream_url: 'http://u:p@ss@h/v1'}",
                 "server.upstream_url: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                 "percent-encode it (%2F, %3F, %23, %40)"},
        RuleCase{"ConnectionsBeforeThreshold",
                 "routing: {confidence_threshold: 2}\nserver: {max_connections: 0}", kConnections},
        RuleCase{"EndpointBeforeThreshold", "routing: {confidence_threshold: 7}\nllm: {endpoint: ''}",
                 kEndpoint},
        RuleCase{"ThresholdBeforeDimension",
                 "image_pipeline: {max_dimension: 0}\nrouting: {confidence_threshold: 2}", kThreshold},
        RuleCase{"DimensionBeforeQuality", "image_pipeline: {jpeg_quality: 0, max_dimension: 0}", kDimension},
        RuleCase{"QualityBeforeUpstreams",
                 "upstreams: [{name: a, url: ''}]\nimage_pipeline: {jpeg_quality: 0}", kQuality},
        // Rule 6 names the upstream, not its position.
        RuleCase{"UrlEmptyNamesUpstream",
                 "upstreams:\n  - {name: ok, url: 'http://a'}\n  - {name: broken, url: ''}",
                 "upstreams[broken] url must not be empty"},
        RuleCase{"UrlEmptyWithEmptyName", "upstreams: [{name: '', url: ''}]",
                 "upstreams[] url must not be empty"},
        // A's empty url comes before B's duplicate of A's model.
        RuleCase{"UrlRuleBeforeLaterDuplicate",
                 "upstreams:\n  - {name: A, url: '', models: [m]}\n"
                 "  - {name: B, url: 'http://b', models: [m]}",
                 "upstreams[A] url must not be empty"},
        // B's duplicate is found before C's empty url: one pass, upstream by upstream.
        RuleCase{"DuplicateBeforeLaterUrlRule",
                 "upstreams:\n  - {name: A, url: 'http://a', models: [m]}\n"
                 "  - {name: B, url: 'http://b', models: [m]}\n  - {name: C, url: ''}",
                 "upstreams: model 'm' is mapped to multiple upstreams"},
        RuleCase{"OneUpstreamListsModelTwice", "upstreams: [{name: A, url: 'http://a', models: [x, m, m]}]",
                 "upstreams: model 'm' is mapped to multiple upstreams"},
        RuleCase{"ModelNamesAreCaseSensitive",
                 "upstreams:\n  - {name: A, url: 'http://a', models: [m]}\n"
                 "  - {name: B, url: 'http://b', models: [M]}",
                 ""},
        RuleCase{"UpstreamWithoutModels",
                 "upstreams:\n  - {name: A, url: 'http://a', models: [m]}\n"
                 "  - {name: B, url: 'http://b'}",
                 ""},
        // A password that breaks its URL is refused, naming the upstream and never the password.
        RuleCase{"PasswordWithSlash", "upstreams: [{name: A, url: 'https://user:pa/ss@host/v1'}]",
                 "upstreams[A] url: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                 "percent-encode it (%2F, %3F, %23, %40)"},
        RuleCase{"PasswordWithQuestionMark", "upstreams: [{name: B, url: 'https://u:p?w@host'}]",
                 "upstreams[B] url: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                 "percent-encode it (%2F, %3F, %23, %40)"},
        RuleCase{"PasswordWithAt", "server: {upstream_url: 'http://u:p@ss@host:8080/v1'}",
                 "server.upstream_url: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                 "percent-encode it (%2F, %3F, %23, %40)"},
        RuleCase{"PasswordWithHash", "llm: {endpoint: 'http://u:p#w@127.0.0.1:8081/v1/chat/completions'}",
                 "llm.endpoint: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                 "percent-encode it (%2F, %3F, %23, %40)"},
        RuleCase{
            "EncodedPasswordAndAtInPathPass",
            "upstreams:\n  - {name: A, url: 'https://u:pa%2Fss%40x@host/v1'}\n"
            "  - {name: B, url: 'https://host:8443/v1/@team'}\n  - {name: C, url: 'http://[::1]:80/a@b'}",
            ""},
        RuleCase{"ResponsesEndpointUrl", "llm: {responses_endpoint: 'HTTPS://u:p@[::1]:8443/v1/responses'}",
                 ""},
        RuleCase{"ResponsesEndpointEmpty", "llm: {responses_endpoint: ''}", kResponses},
        RuleCase{"ResponsesEndpointNoScheme", "llm: {responses_endpoint: '127.0.0.1:8081/v1/responses'}",
                 kResponses},
        RuleCase{"ResponsesEndpointOtherScheme", "llm: {responses_endpoint: 'unix:///run/llm.sock'}",
                 kResponses},
        RuleCase{"ResponsesEndpointNoHost", "llm: {responses_endpoint: 'http:///v1/responses'}", kResponses},
        RuleCase{"ResponsesEndpointPortOnly", "llm: {responses_endpoint: 'http://u@:8081/v1/responses'}",
                 kResponses},
        RuleCase{"ResponsesEndpointPasswordWithAt",
                 "llm: {responses_endpoint: 'http://u:p@ss@127.0.0.1:8081/v1/responses'}",
                 "llm.responses_endpoint: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                 "percent-encode it (%2F, %3F, %23, %40)"},
        RuleCase{"MessagesEndpointUrl", "llm: {messages_endpoint: 'http://127.0.0.1:8081/v1/messages'}", ""},
        RuleCase{"MessagesEndpointNoScheme", "llm: {messages_endpoint: '127.0.0.1:8081/v1/messages'}",
                 "llm.messages_endpoint must be an http:// or https:// URL with a host, such as "
                 "http://127.0.0.1:8081/v1/messages"},
        RuleCase{"MessagesEndpointPasswordWithAt",
                 "llm: {messages_endpoint: 'http://u:p@ss@127.0.0.1:8081/v1/messages'}",
                 "llm.messages_endpoint: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                 "percent-encode it (%2F, %3F, %23, %40)"},
        RuleCase{"ResponsesEndpointBeforeMessagesEndpoint",
                 "llm: {messages_endpoint: '', responses_endpoint: ''}", kResponses},
        // The user name ends early too: what follows would be shown as a path.
        RuleCase{"UserNameWithSlash", "upstreams: [{name: A, url: 'http://us/er:SECRET@host/v1'}]",
                 "upstreams[A] url: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                 "percent-encode it (%2F, %3F, %23, %40)"},
        RuleCase{"UserNameWithQuestionMark", "server: {upstream_url: 'https://us?er:pw@host'}",
                 "server.upstream_url: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                 "percent-encode it (%2F, %3F, %23, %40)"},
        RuleCase{"UserNameWithHash", "llm: {endpoint: 'http://u#ser:pw@127.0.0.1:8081/v1/chat/completions'}",
                 "llm.endpoint: the user:password part holds an unencoded '/', '?', '#' or '@'; "
                 "percent-encode it (%2F, %3F, %23, %40)"},
        RuleCase{"EncodedUserName", "upstreams: [{name: A, url: 'http://us%2Fer:SECRET@host/v1'}]", ""},
        // Names and URLs are not checked here.
        RuleCase{"RepeatedNames", "upstreams:\n  - {name: A, url: 'not a url'}\n  - {name: A, url: 'x'}", ""},
        // A chain names upstreams that exist; a typo would send the profile's token elsewhere.
        RuleCase{"ChainNamesAnUnknownUpstream",
                 "upstreams: [{name: keyed, url: 'http://k'}]\n"
                 "api_key_profiles: [{name: team, key: sk-TOKEN, chain: [keyed, keyd]}]",
                 "api_key_profiles[team] chain: no upstream is named 'keyd'"},
        RuleCase{"ChainOfKnownUpstreams",
                 "upstreams: [{name: a, url: 'http://a'}, {name: b, url: 'http://b'}]\n"
                 "api_key_profiles: [{name: p, key: k, chain: [b, a, b]}, {name: q, key: k2, chain: []}]",
                 ""},
        // Prices: names and patterns, the upstream they apply to, and the figures.
        RuleCase{
            "PricingExactPatternsAndUpstream",
            "upstreams: [{name: azure, url: 'https://a'}]\n"
            "pricing:\n  - {model: gpt-5, input: 1.25, output: 10, cached_input: 0.125}\n"
            "  - {model: 'gpt-5*', input: 0, output: 0.000001}\n  - {model: '*-mini', input: 1, output: 2}\n"
            "  - {model: '*preview*', input: 1, output: 2}\n  - {model: '*', upstream: azure, input: 2, "
            "output: 3}\n"
            "  - {model: gpt-5, upstream: azure, input: 10000, output: 1, cache_write: 0}",
            ""},
        RuleCase{"PricingEmptyModel", "pricing: [{model: '', input: 1, output: 1}]",
                 "pricing[0].model must not be empty"},
        RuleCase{"PricingStarInTheMiddle", "pricing: [{model: 'gpt-*-mini', input: 1, output: 1}]",
                 "pricing[0].model 'gpt-*-mini': a '*' may stand only at the start or the end"},
        RuleCase{"PricingOnlyStars", "pricing: [{model: '**', input: 1, output: 1}]",
                 "pricing[0].model '**' is only stars; '*' alone matches every model"},
        RuleCase{
            "PricingUnknownUpstream",
            "upstreams: [{name: azure, url: 'https://a'}]\npricing:\n  - {model: m, input: 1, output: 1}\n"
            "  - {model: m, upstream: Azure, input: 1, output: 1}",
            "pricing[1].upstream 'Azure' is not the name of a configured upstream"},
        RuleCase{"PricingNegative", "pricing: [{model: m, input: -1, output: 1}]",
                 "pricing[0].input must be a price of 0 or more US dollars per million tokens, not -1"},
        RuleCase{"PricingNaN", "pricing: [{model: m, input: 1, output: .nan}]",
                 "pricing[0].output must be a price of 0 or more US dollars per million tokens, not nan"},
        RuleCase{
            "PricingInfinite", "pricing: [{model: m, input: 1, output: 1, cached_input: .inf}]",
            "pricing[0].cached_input must be a price of 0 or more US dollars per million tokens, not inf"},
        RuleCase{"PricingAboveTheLimit", "pricing: [{model: m, input: 1, output: 1, cache_write: 10000.5}]",
                 "pricing[0].cache_write must be at most 10000 US dollars per million tokens, not 10000.5"},
        RuleCase{"PricingTooFine", "pricing: [{model: m, input: 0.0000001, output: 1}]",
                 "pricing[0].input: 1e-07 has more than six decimal places"},
        RuleCase{"PricingTwiceForTheSamePlace",
                 "upstreams: [{name: a, url: 'https://a'}]\npricing:\n  - {model: m, upstream: a, input: 1, "
                 "output: 1}\n"
                 "  - {model: m, input: 1, output: 1}\n  - {model: m, upstream: a, input: 2, output: 2}",
                 "pricing[2]: model 'm' at upstream 'a' is already priced by pricing[0]"},
        // Entries are checked one by one, each rule in turn.
        RuleCase{"PricingFirstBadEntryWins",
                 "pricing:\n  - {model: m, input: 1, output: -2}\n  - {model: '', input: 1, output: 1}",
                 "pricing[0].output must be a price of 0 or more US dollars per million tokens, not -2"}),
    [](const ::testing::TestParamInfo<RuleCase>& row) { return row.param.name; });

}  // namespace
}  // namespace tollmark
