// The binary as a user runs it: exit statuses and what reaches stdout and stderr.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "version.hpp"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;  // exit status, or -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs the binary in `dir` with a clean environment; kills it after `timeout`.
Outcome run_tollmark(const std::vector<std::string>& args, const fs::path& dir,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     const std::vector<std::string>& extra_env = {}) {
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (chdir(dir.c_str()) != 0) _exit(127);
        std::vector<std::string> env = {"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
                                        "NO_COLOR=1", "PATH=/usr/bin:/bin"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> argv{const_cast<char*>(TOLLMARK_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(TOLLMARK_BINARY, argv.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome o;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
                p[i].fd = -1;
            } else {
                (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
            }
        }
        if (!out_open && !err_open) break;
    }
    // Both pipes close a moment before the process can be reaped: wait for it until the deadline.
    int st = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (reaped == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        o.status = -1;
    } else {
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    return o;
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tollmark-proc-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const fs::path& rel, const std::string& text) {
        fs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel) << text;
    }
    fs::path dir_;
};

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

TEST_F(ProcessTest, VersionHelpAndBadOptions) {
    auto v = run_tollmark({"--version"}, dir_);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "tollmark " + std::string(tollmark::kVersion) + "\n");
    auto v2 = run_tollmark({"-V"}, dir_);
    EXPECT_EQ(v2.out, "tollmark " + std::string(tollmark::kVersion) + "\n");
    auto h = run_tollmark({"--help"}, dir_);
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find(
                  "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs"),
              std::string::npos);
    EXPECT_NE(h.out.find("--config"), std::string::npos);
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--config"}, {"-c", "a", "-c", "b"}, {"extra"}}) {
        auto b = run_tollmark(bad, dir_);
        EXPECT_EQ(b.status, 2) << bad[0];
        EXPECT_FALSE(b.err.empty());
        EXPECT_TRUE(b.out.empty());
    }
}

// `tollmark usage` reads the ledger where the configuration (or the default) puts it.
TEST_F(ProcessTest, UsageReportFindsItsLedger) {
    const std::string fallback = (dir_ / ".local" / "state" / "tollmark" / "usage.db").string();
    auto none = run_tollmark({"usage"}, dir_);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "Error: no usage ledger at " + fallback + "\n");

    write("tollmark.yaml", "usage:\n  ledger: false\n");
    auto off = run_tollmark({"usage", "--by", "day"}, dir_);
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.err, "Error: the usage ledger is turned off in the configuration (usage.ledger: false)\n");

    auto bad = run_tollmark({"usage", "--since", "soon"}, dir_);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("tollmark usage"), std::string::npos) << bad.err;
}

// `tollmark prices` lists the configuration's prices ahead of the shipped ones, naming where each
// came from; a file that does not load is an error rather than a list without its entries.
TEST_F(ProcessTest, PricesListsConfiguredAndShippedEntries) {
    write("tollmark.yaml",
          "upstreams: [{name: box, url: 'http://127.0.0.1:9/v1', api_key: sk-SECRET-1}]\n"
          "pricing:\n  - {model: gpt-5, input: 1, output: 8}\n  - {model: '*', upstream: box, input: 0, "
          "output: 0}\n");
    auto table = run_tollmark({"prices"}, dir_);
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.err, "");
    std::istringstream lines(table.out);
    std::string head, first, second, third;
    std::getline(lines, head);
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    EXPECT_TRUE(head.starts_with("model ")) << head;
    EXPECT_TRUE(first.starts_with("gpt-5 ") && first.ends_with("config tollmark.yaml")) << first;
    EXPECT_TRUE(second.starts_with("* ") && second.find(" box ") != std::string::npos) << second;
    EXPECT_TRUE(third.find("shipped 20") != std::string::npos && third.find("https://") != std::string::npos)
        << third;
    EXPECT_NE(table.out.find("(overridden)"), std::string::npos);
    EXPECT_EQ(table.out.find("SECRET"), std::string::npos);

    auto json = run_tollmark({"prices", "--json"}, dir_);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with(R"({"unit":"USD per million tokens","config":"tollmark.yaml","prices":[)"
                                     R"({"model":"gpt-5","upstream":null,"input":1.00,)"))
        << json.out;

    write("bad.yaml", "pricing: [{model: m, input: -1, output: 1}]\n");
    auto bad = run_tollmark({"prices", "-c", "bad.yaml"}, dir_);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("pricing[0].input"), std::string::npos) << bad.err;

    fs::remove(dir_ / "tollmark.yaml");
    auto none = run_tollmark({"prices"}, dir_);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.err, "note: no configuration file found; only the shipped prices are listed\n");
    EXPECT_NE(none.out.find("shipped"), std::string::npos);
    EXPECT_EQ(none.out.find("config "), std::string::npos);
}

TEST_F(ProcessTest, NoConfigurationAnywhere) {
    auto o = run_tollmark({}, dir_);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "Error: NotFound(\"Configuration file not found: \\\"tollmark.yaml\\\". Create one from "
              "config/default.yaml\")\n");
}

TEST_F(ProcessTest, InvalidConfigurationIsOneLine) {
    write("tollmark.yaml", "server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n");
    auto o = run_tollmark({}, dir_);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: Validation(\"server.bind must not be empty\")\n");

    write("broken.yaml", "server: [\n");
    auto p = run_tollmark({"-c", "broken.yaml"}, dir_);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(count_lines(p.err), 1);
    EXPECT_EQ(p.err.rfind("Error: Parse(", 0), 0u) << p.err;
}

TEST_F(ProcessTest, BadBindAddressAfterTheStartLines) {
    write("tollmark.yaml", "server:\n  bind: \"localhost:8080\"\n");
    auto o = run_tollmark({}, dir_);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n");
    EXPECT_NE(o.out.find("Starting TOLLMARK v" + std::string(tollmark::kVersion)), std::string::npos);
    EXPECT_NE(o.out.find("Configuration loaded from: \"tollmark.yaml\""), std::string::npos);
    EXPECT_EQ(o.out.find("proxy server"), std::string::npos);
}

TEST_F(ProcessTest, AddressInUseIsAnIoError) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    write("custom.yaml", "server:\n  bind: \"" + addr + "\"\n");
    auto o = run_tollmark({"--config", "custom.yaml"}, dir_);
    close(fd);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })\n");
    EXPECT_NE(o.out.find("Starting TOLLMARK proxy server on " + addr), std::string::npos);
    EXPECT_NE(o.out.find("Configuration loaded from: \"custom.yaml\""), std::string::npos);
}

TEST_F(ProcessTest, FallbackConfigurationAndLogLevelOption) {
    write("config/default.yaml", "logging:\n  level: warn\nserver:\n  bind: \"127.0.0.1:0\"\n");
    // With the file's level (warn) nothing is printed before the bind fails or the server
    // runs; with -l info the start lines and the fallback note appear.
    auto o = run_tollmark({"-l", "info"}, dir_, std::chrono::milliseconds(1500));
    EXPECT_NE(o.out.find("Using default configuration from: \"config/default.yaml\""), std::string::npos)
        << o.out << o.err;
    EXPECT_NE(o.out.find("Configuration loaded from: \"tollmark.yaml\""), std::string::npos);
    EXPECT_NE(o.out.find("Starting TOLLMARK proxy server on 127.0.0.1:0"), std::string::npos);
    auto quiet = run_tollmark({}, dir_, std::chrono::milliseconds(1000));
    EXPECT_EQ(quiet.out.find("Starting TOLLMARK"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// --check

// A check reports on the configuration and nothing else: it returns on its own, binds
// nothing (the address below is held by this test, so a bind would fail) and sets up no
// logging (the configured log file never appears).
TEST_F(ProcessTest, CheckOnAGoodFileNamesItAndServesNothing) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    write("custom.yaml", "server:\n  bind: \"" + addr + "\"\nlogging:\n  level: debug\n  file: \"tm.log\"\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check", "-c", "custom.yaml"},
          std::vector<std::string>{"-l", "trace", "--config=custom.yaml", "--check"}}) {
        auto o = run_tollmark(args, dir_);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "Configuration file \"custom.yaml\" is valid\n");
        EXPECT_EQ(o.err, "");
    }
    close(fd);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"custom.yaml"});
}

// The search order is the one start-up uses, and the line names the file actually read; a
// fallback also names the path that was not there.
TEST_F(ProcessTest, CheckFollowsTheSearchOrder) {
    const fs::path shipped = fs::path(TOLLMARK_SOURCE_DIR) / "config" / "default.yaml";
    const fs::path user = dir_ / "xdg" / "tollmark" / "config.yaml";
    struct Case {
        std::vector<std::string> files;  // of: tollmark.yaml, config/default.yaml, user
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"tollmark.yaml", "config/default.yaml", "user"},
         {"--check"},
         "Configuration file \"tollmark.yaml\" is valid\n"},
        // The shipped file changes nothing from the defaults, so it draws no notes.
        {{"config/default.yaml", "user"},
         {"--check"},
         "Configuration file \"config/default.yaml\" is valid (\"tollmark.yaml\" was not found)\n"},
        {{"tollmark.yaml", "user"},
         {"--check", "-c", "typo.yaml"},
         "Configuration file \"" + user.string() + "\" is valid (\"typo.yaml\" was not found)\n"},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const auto& f : c.files) {
            const fs::path to = f == "user" ? user : dir_ / f;
            fs::create_directories(to.parent_path());
            fs::copy_file(shipped, to);
        }
        auto o = run_tollmark(c.args, dir_);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
    }
}

// Whatever start-up would refuse, a check refuses with the very same line, and prints nothing
// on stdout.
TEST_F(ProcessTest, CheckFailsWithTheStartUpErrorLine) {
    struct Case {
        std::optional<std::string> file;  // tollmark.yaml; none at all when absent
        std::string err;                  // "" when only the kind is fixed
    };
    const std::vector<Case> cases = {
        {std::nullopt,
         "Error: NotFound(\"Configuration file not found: \\\"tollmark.yaml\\\". Create one from "
         "config/default.yaml\")\n"},
        {"server:\n  bind: \"\"\n", "Error: Validation(\"server.bind must not be empty\")\n"},
        // Checked though unused: a value out of range stops start-up all the same.
        {"image_pipeline:\n  jpeg_quality: 0\n",
         "Error: Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")\n"},
        {"server: [\n", ""},
        // A misspelt chain entry, and never the profile's key.
        {"upstreams:\n  - {name: keyed, url: \"http://k\"}\napi_key_profiles:\n"
         "  - {name: team, key: \"sk-PROFILE\", chain: [keyd]}\n",
         "Error: Validation(\"api_key_profiles[team] chain: no upstream is named 'keyd'\")\n"},
        // Refused only when the server is built, not by the loader; a check must not miss it.
        {"server:\n  bind: \"localhost:8080\"\n",
         "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n"},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ / "tollmark.yaml");
        if (c.file) write("tollmark.yaml", *c.file);
        const std::string label = c.file.value_or("(no file)");
        auto o = run_tollmark({"--check"}, dir_);
        EXPECT_EQ(o.status, 1) << label;
        EXPECT_EQ(o.out, "") << label;
        EXPECT_EQ(count_lines(o.err), 1) << label << o.err;
        EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << label << o.err;
        if (!c.err.empty()) {
            EXPECT_EQ(o.err, c.err) << label;
        }
        auto started = run_tollmark({}, dir_);
        EXPECT_EQ(started.status, 1) << label;
        EXPECT_EQ(started.err, o.err) << label;
    }
}

// Keys that are accepted but unused are named when the file gives them a value of their own,
// one line each, names only; keys left at their default, or that tollmark does use, are not.
TEST_F(ProcessTest, CheckNamesUnusedKeysTheFileChanges) {
    const std::string credentials =
        "upstreams:\n"
        "  - name: a\n"
        "    url: \"https://a.example/v1\"\n"
        "    api_key: \"sk-upstream-secret\"\n"
        "api_key_profiles:\n"
        "  - name: p\n"
        "    key: \"client-secret-token\"\n"
        "    chain: [a]\n";
    write("tollmark.yaml",
          "cache:\n  enabled: false\nllm:\n  model: \"mine\"\n  temperature: 0.7\n" + credentials);
    auto o = run_tollmark({"--check"}, dir_);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "Configuration file \"tollmark.yaml\" is valid\n"
              "note: llm.temperature is set but this version does not use it\n"
              "note: cache.enabled is set but this version does not use it\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.find("secret"), std::string::npos);

    write("tollmark.yaml",
          "cache:\n  enabled: true\nllm:\n  model: \"mine\"\n  temperature: 0.1\n"
          "routing:\n  confidence_threshold: 0.5\n" +
              credentials);
    auto quiet = run_tollmark({"--check"}, dir_);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "Configuration file \"tollmark.yaml\" is valid\n");
}

// ---------------------------------------------------------------------------------------------
// Environment references, the README's configurations and the start-up summary

TEST_F(ProcessTest, EnvironmentReferencesAreResolvedAndNeverShown) {
    write(
        "tollmark.yaml",
        "upstreams:\n  - name: a\n    url: \"https://a.example/v1\"\n    api_key: \"${TM_UPSTREAM_KEY}\"\n");
    auto unset = run_tollmark({"--check"}, dir_);
    EXPECT_EQ(unset.status, 1);
    EXPECT_NE(unset.err.find("upstreams[0].api_key: environment variable `TM_UPSTREAM_KEY` is not set"),
              std::string::npos)
        << unset.err;
    auto set =
        run_tollmark({"--check"}, dir_, std::chrono::seconds(10), {"TM_UPSTREAM_KEY=sk-env-secret-value"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Configuration file \"tollmark.yaml\" is valid\n");
    EXPECT_EQ((set.out + set.err).find("sk-env-secret"), std::string::npos);
}

// Every YAML block of the README is a whole configuration that loads, with the variables it
// references set.
TEST_F(ProcessTest, EveryReadmeConfigurationPassesCheck) {
    std::ifstream in(fs::path(TOLLMARK_SOURCE_DIR) / "README.md");
    std::vector<std::string> blocks;
    std::string line;
    std::string block;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```yaml") {
            inside = true;
            block.clear();
        } else if (inside && line == "```") {
            inside = false;
            blocks.push_back(block);
        } else if (inside) {
            block += line + "\n";
        }
    }
    ASSERT_FALSE(blocks.empty()) << "no ```yaml block found in the README";
    for (const std::string& yaml : blocks) {
        SCOPED_TRACE(yaml);
        write("tollmark.yaml", yaml);
        // Each variable the block references is set, as the reader would set it.
        std::vector<std::string> env;
        for (std::size_t at = yaml.find("${"); at != std::string::npos; at = yaml.find("${", at + 2)) {
            const std::size_t close = yaml.find('}', at);
            if (close != std::string::npos)
                env.push_back(yaml.substr(at + 2, close - at - 2) + "=readme-value");
        }
        auto o = run_tollmark({"--check"}, dir_, std::chrono::seconds(10), env);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(o.out.starts_with("Configuration file \"tollmark.yaml\" is valid\n")) << o.out;
    }
}

// After the listening line: where clients and the dashboard are, what answers, and one line
// per reachability check; hosts only, never a key or a URL's password.
TEST_F(ProcessTest, StartupSummaryAndReachability) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string local = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    write("tollmark.yaml", "server:\n  bind: \"127.0.0.1:0\"\n  upstream_url: \"http://u:pw-secret@" + local +
                               "/v1\"\nllm:\n  endpoint: \"http://" + local +
                               "/v1/chat/completions\"\n  model: \"little\"\nusage:\n  ledger: false\n"
                               "upstreams:\n  - name: far\n    url: \"http://127.0.0.1:1/v1\"\n"
                               "    api_key: \"sk-summary-secret\"\n    models: [\"big\"]\n");
    auto o = run_tollmark({}, dir_, std::chrono::milliseconds(2500));
    close(fd);
    for (const std::string& expected : {
             std::string("Clients: use http://127.0.0.1:"),
             std::string("/v1 as the OpenAI base URL"),
             std::string("Dashboard: http://127.0.0.1:"),
             "Local model little at http://" + local + "/v1/chat/completions",
             std::string("Upstream \"far\" at 127.0.0.1:1 (models: big, its own key)"),
             "Default upstream at " + local + " (every other model)",
             "Local server " + local + " \u2192 reachable",
             std::string("Upstream \"far\" 127.0.0.1:1 \u2192 unreachable"),
         }) {
        EXPECT_NE(o.out.find(expected), std::string::npos) << expected << "\n" << o.out;
    }
    // The default upstream shares the local server's address: checked once.
    EXPECT_EQ(o.out.find("Default upstream " + local), std::string::npos) << o.out;
    EXPECT_LT(o.out.find("Starting TOLLMARK proxy server"), o.out.find("Clients: use"));
    EXPECT_EQ(o.out.find("secret"), std::string::npos) << o.out;
}

}  // namespace
