// Finding and reading the configuration file, and the shipped config/default.yaml.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config_test_util.hpp"

namespace tollmark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

void write_file(const fs::path& p, std::string_view text) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs each test in a fresh working directory with its own per-user configuration directory.
class ConfigSearch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tollmark-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        old_cwd_ = fs::current_path();
        fs::current_path(dir_);
        xdg_.emplace("XDG_CONFIG_HOME", (dir_ / "xdg").string());
    }
    void TearDown() override {
        xdg_.reset();
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::permissions(dir_ / "locked.yaml", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    fs::path user_file() const { return dir_ / "xdg" / "tollmark" / "config.yaml"; }

    fs::path dir_;
    fs::path old_cwd_;
    std::optional<EnvVar> xdg_;
};

TEST_F(ConfigSearch, GivenPathWinsAndNothingIsNoted) {
    write_file("mine.yaml", "llm: {model: mine}\n");
    write_file("config/default.yaml", "llm: {model: default}\n");
    write_file(user_file(), "llm: {model: user}\n");
    std::vector<std::string> notes;
    std::string source;
    auto r = Config::load("mine.yaml", &notes, &source);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->llm.model, "mine");
    EXPECT_THAT(notes, IsEmpty());
    EXPECT_EQ(source, "mine.yaml");
}

TEST_F(ConfigSearch, AFailingGivenFileIsFinal) {
    write_file("config/default.yaml", "{}\n");
    write_file("broken.yaml", "server: [\n");
    auto r = Config::load("broken.yaml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Parse);

    fs::create_directory("a-directory");
    r = Config::load("a-directory");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileRead);
    ASSERT_TRUE(r.error().io().has_value());
    EXPECT_EQ(r.error().io()->kind, "IsADirectory");
    EXPECT_EQ(r.error().display(), "Failed to read configuration file: Is a directory (os error 21)");
}

TEST_F(ConfigSearch, FallsBackToDefaultYamlWithANote) {
    write_file("config/default.yaml", "llm: {model: default}\n");
    write_file(user_file(), "llm: {model: user}\n");
    std::vector<std::string> notes;
    std::string source;
    auto r = Config::load("tollmark.yaml", &notes, &source);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->llm.model, "default");
    EXPECT_THAT(notes, ElementsAre("Using default configuration from: \"config/default.yaml\""));
    EXPECT_EQ(source, "config/default.yaml");
}

TEST_F(ConfigSearch, DanglingLinkCountsAsAbsent) {
    fs::create_symlink(dir_ / "nowhere.yaml", "tollmark.yaml");
    write_file("config/default.yaml", "llm: {model: default}\n");
    auto r = Config::load("tollmark.yaml");
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->llm.model, "default");
}

TEST_F(ConfigSearch, InvalidDefaultYamlIsFinal) {
    write_file("config/default.yaml", "image_pipeline: {jpeg_quality: 0}\n");
    write_file(user_file(), "{}\n");
    std::vector<std::string> notes;
    std::string source;
    auto r = Config::load("tollmark.yaml", &notes, &source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Validation);
    EXPECT_THAT(notes, ElementsAre(HasSubstr("default configuration")));
    // The file that failed is still the one named.
    EXPECT_EQ(source, "config/default.yaml");
}

TEST_F(ConfigSearch, FallsBackToTheUserFile) {
    write_file(user_file(), "llm: {model: user}\n");
    std::vector<std::string> notes;
    std::string source;
    auto r = Config::load("tollmark.yaml", &notes, &source);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->llm.model, "user");
    EXPECT_THAT(notes, ElementsAre("Using user configuration from: \"" + user_file().string() + "\""));
    EXPECT_EQ(source, user_file().string());
    // Notes are optional.
    EXPECT_TRUE(Config::load("tollmark.yaml").has_value());
}

TEST_F(ConfigSearch, UserDirectoryComesFromHomeWithoutAnAbsoluteXdgPath) {
    const fs::path home_file = dir_ / "home" / ".config" / "tollmark" / "config.yaml";
    write_file(home_file, "llm: {model: home}\n");
    write_file(user_file(), "llm: {model: xdg}\n");
    EnvVar home("HOME", (dir_ / "home").string());
    for (std::optional<std::string> xdg :
         {std::optional<std::string>{}, std::optional<std::string>{"xdg"}, std::optional<std::string>{""}}) {
        EnvVar set_xdg("XDG_CONFIG_HOME", xdg);
        std::vector<std::string> notes;
        auto r = Config::load("tollmark.yaml", &notes);
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        EXPECT_EQ(r->llm.model, "home");
        EXPECT_THAT(notes, ElementsAre("Using user configuration from: \"" + home_file.string() + "\""));
    }
}

TEST_F(ConfigSearch, NothingFound) {
    std::string source = "untouched";
    auto r = Config::load("tollmark.yaml", nullptr, &source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(source, "untouched");
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::NotFound);
    EXPECT_EQ(r.error().payload(),
              "Configuration file not found: \"tollmark.yaml\". Create one from config/default.yaml");

    // The path is shown in its quoted, escaped form.
    r = Config::load("we\"ird\n.yaml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().payload(),
              "Configuration file not found: \"we\\\"ird\\n.yaml\". Create one from config/default.yaml");
}

TEST_F(ConfigSearch, ReadErrors) {
    auto r = Config::load_from_file("missing.yaml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileRead);
    EXPECT_EQ(r.error().io()->kind, "NotFound");

    write_file("latin1.yaml", "llm: {model: caf\xe9}\n");
    r = Config::load("latin1.yaml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileRead);
    EXPECT_EQ(r.error().io()->kind, "InvalidData");
    EXPECT_EQ(r.error().payload(), "stream did not contain valid UTF-8");

    write_file("huge.yaml", "# " + std::string(3 << 20, 'x') + "\n");
    r = Config::load("huge.yaml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileRead);
    EXPECT_THAT(r.error().payload(), HasSubstr("larger than"));

    // /dev/zero never ends; the size cap stops it.
    r = Config::load_from_file("/dev/zero");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileRead);

    r = Config::load_from_file(std::string("nul\0byte.yaml", 13));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileRead);
}

TEST_F(ConfigSearch, UnreadableFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    write_file("locked.yaml", "{}\n");
    fs::permissions("locked.yaml", fs::perms::none);
    auto r = Config::load("locked.yaml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileRead);
    EXPECT_EQ(r.error().io()->kind, "PermissionDenied");
}

// ---------------------------------------------------------------------------------------------
// The shipped config/default.yaml

const fs::path kDefaultYaml = fs::path(TOLLMARK_SOURCE_DIR) / "config" / "default.yaml";

TEST(DefaultYaml, LoadsToExactlyTheDefaults) {
    auto r = Config::load_from_file(kDefaultYaml.string());
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    const Config want;
    // Section by section, so that a failure names the section.
    EXPECT_EQ(r->server, want.server);
    EXPECT_EQ(r->llm, want.llm);
    EXPECT_EQ(r->routing, want.routing);
    EXPECT_EQ(r->text_compression, want.text_compression);
    EXPECT_EQ(r->image_pipeline, want.image_pipeline);
    EXPECT_EQ(r->tool_execution, want.tool_execution);
    EXPECT_EQ(r->cache, want.cache);
    EXPECT_EQ(r->logging, want.logging);
    EXPECT_EQ(*r, want);
}

// A copy edited on Windows (CRLF line ends) reads the same.
TEST(DefaultYaml, CrlfLineEndsReadTheSame) {
    std::string text = read_file(kDefaultYaml);
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(testing::loads(crlf), Config{});
}

// The commented examples must be valid once uncommented.
TEST(DefaultYaml, CommentedExamplesLoad) {
    std::istringstream in(read_file(kDefaultYaml));
    std::string yaml;
    std::string line;
    bool in_example = false;
    while (std::getline(in, line)) {
        if (line == "upstreams: []" || line == "api_key_profiles: []" || line == "pricing: []" ||
            line == "budgets: []")
            continue;
        if (line == "# upstreams:" || line == "# api_key_profiles:" || line == "# pricing:" ||
            line == "# budgets:")
            in_example = true;
        if (in_example && line.starts_with("# ")) {
            yaml += line.substr(2) + "\n";
            continue;
        }
        in_example = false;
        yaml += line + "\n";
    }
    // The examples keep their secrets in the environment.
    ::setenv("PRIMARY_API_KEY", "sk-from-env", 1);
    ::setenv("TEAM_CLIENT_TOKEN", "team-token", 1);
    const Config c = testing::loads(yaml);
    ::unsetenv("PRIMARY_API_KEY");
    ::unsetenv("TEAM_CLIENT_TOKEN");
    ASSERT_EQ(c.upstreams.size(), 2u);
    EXPECT_EQ(c.upstreams[0].api_key, "sk-from-env");
    EXPECT_EQ(c.api_key_profiles[0].key, "team-token");
    EXPECT_TRUE(c.upstreams[0].user_agent.has_value());
    EXPECT_FALSE(c.upstreams[0].models.empty());
    ASSERT_EQ(c.api_key_profiles.size(), 1u);
    EXPECT_EQ(c.api_key_profiles[0].chain, (std::vector<std::string>{"primary", "secondary"}));
    ASSERT_EQ(c.pricing.size(), 3u);
    EXPECT_EQ(c.pricing[1].upstream, "secondary");
    EXPECT_EQ(c.pricing[2].model, "*");
    ASSERT_EQ(c.budgets.size(), 2u);
    EXPECT_EQ(c.budgets[1].profile, "team");
    EXPECT_EQ(c.budgets[1].period, BudgetPeriod::Month);
    EXPECT_EQ(c.budgets[1].action, BudgetAction::Local);
}

}  // namespace
}  // namespace tollmark
