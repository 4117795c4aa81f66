// Environment references in text values: "${NAME}" is the variable's value, "$${" a literal
// "${", and an unset or malformed reference an error that names the key and the variable but
// never a value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/config_test_util.hpp"

namespace tollmark {
namespace {

class EnvReferences : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TM_TEST_KEY", "sk-env-secret", 1);
        ::setenv("TM_TEST_HOST", "up.test", 1);
        ::setenv("TM_TEST_EMPTY", "", 1);
        ::unsetenv("TM_TEST_UNSET");
    }
    void TearDown() override {
        for (const char* name : {"TM_TEST_KEY", "TM_TEST_HOST", "TM_TEST_EMPTY"}) ::unsetenv(name);
    }
};

TEST_F(EnvReferences, ResolveInEveryTextValue) {
    struct Case {
        std::string value;
        std::string expected;
    };
    for (const Case& c : {
             Case{"${TM_TEST_KEY}", "sk-env-secret"},
             Case{"Bearer-${TM_TEST_KEY}-tail", "Bearer-sk-env-secret-tail"},
             Case{"${TM_TEST_HOST}${TM_TEST_HOST}", "up.testup.test"},
             Case{"${TM_TEST_EMPTY}", ""},
             Case{"$${TM_TEST_KEY}", "${TM_TEST_KEY}"},
             Case{"cost $5 or $$", "cost $5 or $$"},
             Case{"$", "$"},
             Case{"no reference", "no reference"},
         }) {
        SCOPED_TRACE(c.value);
        const Config cfg =
            testing::loads("upstreams:\n  - name: u\n    url: http://x/v1\n    api_key: '" + c.value + "'\n");
        ASSERT_EQ(cfg.upstreams.size(), 1u);
        EXPECT_EQ(cfg.upstreams[0].api_key, c.expected);
    }
    // Sections, lists and profile keys are text values too.
    const Config cfg = testing::loads(
        "server:\n  upstream_url: https://${TM_TEST_HOST}/v1\n"
        "  cors_allowed_origins: ['http://${TM_TEST_HOST}']\n"
        "upstreams:\n  - {name: u, url: 'http://${TM_TEST_HOST}/v1', models: ['m']}\n"
        "api_key_profiles:\n  - {name: p, key: '${TM_TEST_KEY}', chain: [u]}\n");
    EXPECT_EQ(cfg.server.upstream_url, "https://up.test/v1");
    EXPECT_EQ(cfg.server.cors_allowed_origins, (std::vector<std::string>{"http://up.test"}));
    EXPECT_EQ(cfg.upstreams[0].url, "http://up.test/v1");
    EXPECT_EQ(cfg.api_key_profiles[0].key, "sk-env-secret");
}

TEST_F(EnvReferences, ErrorsNameTheKeyAndVariableNeverAValue) {
    struct Case {
        std::string yaml;
        std::string expected;
    };
    for (const Case& c : {
             Case{
                 "upstreams:\n  - name: u\n    url: http://x/v1\n    api_key: \"${TM_TEST_UNSET}\"\n",
                 "upstreams[0].api_key: environment variable `TM_TEST_UNSET` is not set at line 4 column 14"},
             Case{"server:\n  upstream_url: \"https://${TM_TEST_KEY\"\n",
                  "server.upstream_url: malformed environment reference"},
             Case{"server:\n  upstream_url: \"${}\"\n",
                  "server.upstream_url: malformed environment reference"},
             Case{"server:\n  upstream_url: \"${1X}\"\n",
                  "server.upstream_url: malformed environment reference"},
             Case{"server:\n  upstream_url: \"${TM_TEST_KEY:-x}\"\n",
                  "server.upstream_url: malformed environment reference"},
         }) {
        SCOPED_TRACE(c.yaml);
        const std::string err = testing::fails(c.yaml);
        EXPECT_NE(err.find(c.expected), std::string::npos) << err;
        EXPECT_EQ(err.find("sk-env-secret"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace tollmark
