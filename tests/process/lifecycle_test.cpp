// The binary under the signals a service manager or a terminal sends: SIGTERM and SIGINT drain
// it, a second one ends it at once, SIGHUP reloads its configuration. And plain console lines
// when stdout is not a terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/raw_client.hpp"
#include "version.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::RawConnection;
using testing_support::RawResponse;
using tollmark::testing::Exchange;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;

namespace {

// The binary running in the background, its output gathered as it comes.
class Tollmark {
public:
    // `nofile`: the descriptor limit it runs under, soft and hard (so it cannot raise it).
    Tollmark(const fs::path& dir, std::vector<std::string> args, bool no_color = true,
             std::optional<rlim_t> nofile = std::nullopt) {
        int out_pipe[2], err_pipe[2];
        EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
        std::vector<std::string> env = {"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
                                        "PATH=/usr/bin:/bin"};
        if (no_color) env.push_back("NO_COLOR=1");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            if (chdir(dir.c_str()) != 0) _exit(127);
            if (nofile) {
                const rlimit lim{*nofile, *nofile};
                if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
            }
            std::vector<char*> argv{const_cast<char*>(TOLLMARK_BINARY)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(TOLLMARK_BINARY, argv.data(), envp.data());
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_output(out, err); });
    }
    ~Tollmark() {
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        reader_.join();
    }

    void signal(int sig) const { kill(pid_, sig); }

    std::string out() const {
        std::lock_guard lock(mu_);
        return out_;
    }
    std::string err() const {
        std::lock_guard lock(mu_);
        return err_;
    }
    std::size_t count_out(std::string_view text) const {
        const std::string o = out();
        std::size_t n = 0;
        for (auto p = o.find(text); p != std::string::npos; p = o.find(text, p + 1)) ++n;
        return n;
    }
    bool wait_for_out(std::string_view text, std::chrono::milliseconds limit = 5s) const {
        return FakeUpstream::eventually([&] { return out().find(text) != std::string::npos; }, limit);
    }
    // The exit status (-1 when a signal ended it), or nullopt while it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        if (status_) return status_;
        FakeUpstream::eventually(
            [&] {
                int st = 0;
                if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return true;
            },
            limit);
        return status_;
    }
    bool running() {
        int st = 0;
        if (status_ || waitpid(pid_, &st, WNOHANG) != 0) return false;
        return true;
    }

private:
    void read_output(int out_fd, int err_fd) {
        pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
            for (int i = 0; i < 2; ++i) {
                if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(p[i].fd);
                    p[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard lock(mu_);
                (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
            }
        }
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mu_;
    std::string out_;
    std::string err_;
};

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tollmark-life-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        port_ = tollmark::testing::unused_port();
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write_config(const std::string& yaml) {
        // Written whole and renamed into place, as an editor saving the file would.
        std::ofstream(dir_ / "tollmark.yaml.new") << yaml;
        fs::rename(dir_ / "tollmark.yaml.new", dir_ / "tollmark.yaml");
    }
    std::string server_section(std::string_view upstream_url, std::string_view extra = "") const {
        return "server:\n  bind: \"127.0.0.1:" + std::to_string(port_) + "\"\n  upstream_url: \"" +
               std::string(upstream_url) + "\"\n" + std::string(extra);
    }
    // Starts the binary on tollmark.yaml and waits until it accepts connections.
    std::unique_ptr<Tollmark> start(bool no_color = true, std::optional<rlim_t> nofile = std::nullopt) {
        auto t = std::make_unique<Tollmark>(dir_, std::vector<std::string>{}, no_color, nofile);
        EXPECT_TRUE(FakeUpstream::eventually([&] { return RawConnection(port_).ok() || !t->running(); }))
            << t->out() << t->err();
        EXPECT_TRUE(t->running()) << t->out() << t->err();
        return t;
    }
    // The whole of the day's log file.
    std::string log_file() const {
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename().string().starts_with("tm.log.")) {
                std::ifstream in(e.path());
                std::stringstream ss;
                ss << in.rdbuf();
                return ss.str();
            }
        }
        return {};
    }

    fs::path dir_;
    std::uint16_t port_ = 0;
};

std::string chat_body(std::string_view text, bool stream, std::string_view model = "gpt-x") {
    return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
           std::string(text) + R"("}])" + (stream ? R"(,"stream":true})" : "}");
}

void post(RawConnection& conn, std::string_view body) {
    conn.send_all(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

bool is_stream(const RecordedRequest& r) { return r.body.find("\"stream\":true") != std::string::npos; }

void send_events(Exchange& ex, int events, std::chrono::milliseconds gap) {
    ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
    for (int i = 0; i < events; ++i) {
        if (!ex.chunk("data: {\"i\":" + std::to_string(i) + "}\n\n") || !ex.pause(gap)) return;
    }
    ex.chunk("data: [DONE]\n\n");
    ex.end_chunked();
}

std::string last_line(const std::string& text) {
    if (text.empty()) return {};
    auto end = text.back() == '\n' ? text.size() - 1 : text.size();
    auto start = text.rfind('\n', end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

// A listener of our own on the port, as the next tollmark would open it.
bool can_listen_on(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0;
    close(fd);
    return ok;
}

// SIGTERM (a service manager's stop) or SIGINT (Ctrl-C) with a slow stream and a JSON request
// in flight: both finish, the port is free at once, the log file has the last lines, the exit
// status is 0.
TEST_F(LifecycleTest, SigtermOrSigintDrainsWhatIsInFlight) {
    FakeUpstream remote{[](const RecordedRequest& r, Exchange& ex) {
        if (is_stream(r)) return send_events(ex, 12, 100ms);
        if (ex.pause(800ms)) ex.respond(200, R"({"id":"slow-json"})", {{"content-type", "application/json"}});
    }};
    write_config(server_section(remote.url("/v1")) + "logging:\n  file: \"tm.log\"\n");
    for (int sig : {SIGTERM, SIGINT}) {
        const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().starts_with("tm.log.")) fs::remove(e.path());
        const std::size_t before = remote.request_count();
        auto tm = start();

        std::optional<RawResponse> streamed, json;
        RawConnection stream_conn(port_);
        post(stream_conn, chat_body("hello", true));
        ASSERT_TRUE(stream_conn.read_until(
            [](const std::string& b) { return b.find("data: {\"i\":0}") != std::string::npos; }));
        std::thread json_client([&] {
            RawConnection c(port_);
            post(c, chat_body("hello", false));
            json = c.read_response();
        });
        ASSERT_TRUE(FakeUpstream::eventually([&] { return remote.request_count() == before + 2; }));

        tm->signal(sig);
        ASSERT_TRUE(tm->wait_for_out(name +
                                     " received: shutting down. No new connections; waiting up to 30s for 2 "
                                     "requests in flight (1 streaming)"))
            << tm->out();
        // The port is free while the drain goes on: the next process can listen on it.
        EXPECT_TRUE(FakeUpstream::eventually([&] { return can_listen_on(port_); }, 1s)) << name;
        EXPECT_TRUE(tm->running());

        streamed = stream_conn.read_response();
        json_client.join();
        ASSERT_TRUE(streamed);
        EXPECT_TRUE(streamed->complete) << name;
        EXPECT_NE(streamed->body.find("data: [DONE]"), std::string::npos);
        ASSERT_TRUE(json);
        EXPECT_EQ(json->status, 200);
        EXPECT_EQ(json->body, R"({"id":"slow-json"})");

        EXPECT_EQ(tm->wait_exit(10s), 0) << tm->out() << tm->err();
        const std::string file = log_file();
        EXPECT_NE(file.find(name + " received: shutting down"), std::string::npos) << file;
        EXPECT_NE(last_line(file).find("Shutdown complete after"), std::string::npos) << file;
        EXPECT_NE(last_line(file).find("every request in flight finished"), std::string::npos) << file;
        EXPECT_EQ(tm->err(), "");
    }
}

// A stream longer than server.shutdown_grace_secs is ended at the limit, without its last chunk.
TEST_F(LifecycleTest, AStreamLongerThanTheGracePeriodIsEndedAtTheLimit) {
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) { send_events(ex, 200, 100ms); }};
    write_config(server_section(remote.url("/v1"), "  shutdown_grace_secs: 1\n") +
                 "logging:\n  file: \"tm.log\"\n");
    auto tm = start();
    RawConnection conn(port_);
    post(conn, chat_body("hello", true));
    ASSERT_TRUE(
        conn.read_until([](const std::string& b) { return b.find("data: {\"i\":0}") != std::string::npos; }));

    const auto signalled = std::chrono::steady_clock::now();
    tm->signal(SIGTERM);
    auto r = conn.read_response(5s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->complete);
    EXPECT_EQ(r->body.find("[DONE]"), std::string::npos);
    EXPECT_EQ(tm->wait_exit(5s), 0) << tm->out();
    const float took = std::chrono::duration<float>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_GE(took, 0.9f);
    EXPECT_LT(took, 4.0f);
    const std::string file = log_file();
    EXPECT_NE(file.find("WARN tollmark::server: Shutdown grace period of 1s over: ending 1 request in flight "
                        "(1 streaming)"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("Shutdown grace period over: ended POST /v1/chat/completions after"),
              std::string::npos);
    EXPECT_NE(last_line(file).find("Shutdown complete after"), std::string::npos) << file;
    EXPECT_NE(last_line(file).find("1 request ended at the grace limit"), std::string::npos) << file;
}

// A second signal during the drain ends the process at once: 143 for SIGTERM, 130 for SIGINT,
// with the log file flushed.
TEST_F(LifecycleTest, ASecondSignalEndsItAtOnce) {
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) { send_events(ex, 300, 100ms); }};
    write_config(server_section(remote.url("/v1")) + "logging:\n  file: \"tm.log\"\n");
    for (auto [first, second, status] : {std::tuple{SIGTERM, SIGTERM, 143}, std::tuple{SIGINT, SIGINT, 130},
                                         std::tuple{SIGINT, SIGTERM, 143}}) {
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().starts_with("tm.log.")) fs::remove(e.path());
        auto tm = start();
        RawConnection conn(port_);
        post(conn, chat_body("hello", true));
        ASSERT_TRUE(conn.read_until(
            [](const std::string& b) { return b.find("data: {\"i\":0}") != std::string::npos; }));
        tm->signal(first);
        ASSERT_TRUE(tm->wait_for_out("received: shutting down"));
        const auto signalled = std::chrono::steady_clock::now();
        tm->signal(second);
        EXPECT_EQ(tm->wait_exit(3s), status) << tm->out();
        EXPECT_LT(std::chrono::duration<float>(std::chrono::steady_clock::now() - signalled).count(), 1.5f);
        auto r = conn.read_response(2s);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->complete);
        const std::string file = log_file();
        EXPECT_NE(last_line(file).find(
                      "received while shutting down: stopping now, ending 1 request in flight (1 streaming)"),
                  std::string::npos)
            << file;
        EXPECT_EQ(file.find("Shutdown complete"), std::string::npos);
    }
}

// SIGHUP: a new key is used by the next request and not by the one in flight; a broken file
// keeps the running configuration with an ERROR line; a new bind address is kept for a restart
// with a WARN.
TEST_F(LifecycleTest, SighupReloadsTheConfigurationFile) {
    std::atomic<bool> release{false};
    // The local server holds the fast-routed request, then fails it: the request falls back to
    // the remote upstream after the reload, with the configuration it started with.
    FakeUpstream local{[&](const RecordedRequest&, Exchange& ex) {
        while (!release.load() && ex.pause(10ms)) {}
        ex.reset();
    }};
    FakeUpstream remote{[](const RecordedRequest&, Exchange& ex) {
        ex.respond(200, R"({"id":"r"})", {{"content-type", "application/json"}});
    }};
    auto config = [&](std::string_view key, std::uint16_t port, std::string_view level = "info") {
        return "logging:\n  level: \"" + std::string(level) + "\"\n" +
               "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n" + "llm:\n  endpoint: \"" +
               local.url("/v1/chat/completions") + "\"\n" + "upstreams:\n  - name: a\n    url: \"" +
               remote.url("/v1") + "\"\n    api_key: \"" + std::string(key) + "\"\n    models: [\"gpt-x\"]\n";
    };
    write_config(config("key-one", port_));
    auto tm = start();

    std::optional<RawResponse> in_flight;
    std::thread held([&] {
        RawConnection c(port_);
        post(c, chat_body("who are you", false));  // META: answered locally if it can be
        in_flight = c.read_response();
    });
    ASSERT_TRUE(FakeUpstream::eventually([&] { return local.request_count() == 1; }));

    write_config(config("key-two", port_));
    tm->signal(SIGHUP);
    ASSERT_TRUE(
        tm->wait_for_out("Configuration reloaded from \"tollmark.yaml\": upstreams[0].api_key changed"))
        << tm->out();
    auto next =
        testing_support::http_request(port_, "POST", "/v1/chat/completions", chat_body("hello", false));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    release = true;
    held.join();
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(in_flight->status, 200);
    auto seen = remote.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer key-two");  // the next request
    EXPECT_EQ(seen[1].header("authorization"), "Bearer key-one");  // the one in flight

    // A file that does not load: the running configuration stays.
    write_config("upstreams: [\n");
    tm->signal(SIGHUP);
    ASSERT_TRUE(
        tm->wait_for_out("tollmark::server: Configuration not reloaded from \"tollmark.yaml\"; the "
                         "running configuration stays. Error: Parse("))
        << tm->out();
    EXPECT_NE(tm->out().find("ERROR ThreadId("), std::string::npos);
    ASSERT_TRUE(
        testing_support::http_request(port_, "POST", "/v1/chat/completions", chat_body("hello", false)));
    EXPECT_EQ(remote.requests().back().header("authorization"), "Bearer key-two");

    // Nor does one whose profile names an upstream that is not there.
    write_config(config("key-typo", port_) +
                 "api_key_profiles:\n  - {name: team, key: \"sk-PROFILE\", chain: [\"b\"]}\n");
    tm->signal(SIGHUP);
    ASSERT_TRUE(tm->wait_for_out("api_key_profiles[team] chain: no upstream is named 'b'")) << tm->out();
    ASSERT_TRUE(
        testing_support::http_request(port_, "POST", "/v1/chat/completions", chat_body("hello", false)));
    EXPECT_EQ(remote.requests().back().header("authorization"), "Bearer key-two");

    // A new bind address needs a restart; the rest of the file applies, the log level too.
    const std::uint16_t other = tollmark::testing::unused_port();
    write_config(config("key-three", other, "warn"));
    tm->signal(SIGHUP);
    ASSERT_TRUE(
        tm->wait_for_out("tollmark::server: server.bind changed in \"tollmark.yaml\" but takes effect "
                         "only after a restart; the running value stays"))
        << tm->out();
    EXPECT_NE(tm->out().find(" WARN ThreadId("), std::string::npos);
    ASSERT_TRUE(tm->wait_for_out(
        "Configuration reloaded from \"tollmark.yaml\": logging.level, upstreams[0].api_key changed", 2s));
    const std::size_t requests_logged = tm->count_out("Chat completion request");
    ASSERT_TRUE(
        testing_support::http_request(port_, "POST", "/v1/chat/completions", chat_body("hello", false)));
    EXPECT_EQ(remote.requests().back().header("authorization"), "Bearer key-three");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tm->count_out("Chat completion request"), requests_logged);  // INFO is below warn now
    EXPECT_FALSE(RawConnection(other).ok());

    const std::string out = tm->out();
    for (std::string_view key : {"key-one", "key-two", "key-three", "sk-PROFILE"})
        EXPECT_EQ(out.find(key), std::string::npos) << key;
    tm->signal(SIGTERM);
    EXPECT_EQ(tm->wait_exit(5s), 0);
}

// Under a low descriptor limit, bursts of requests over several upstreams are all answered:
// the client connections, one upstream connection for each and the idle pooled ones fit in
// the limit together, so neither accepting nor connecting runs out of descriptors.
TEST_F(LifecycleTest, BurstsUnderALowDescriptorLimitRunOutOfNothing) {
    constexpr int kUpstreams = 5;
    constexpr int kAtOnce = 90;
    constexpr int kRounds = 5;
    std::vector<std::unique_ptr<FakeUpstream>> upstreams;
    std::string yaml =
        server_section("http://127.0.0.1:" + std::to_string(tollmark::testing::unused_port()) + "/v1") +
        "llm:\n  endpoint: \"http://127.0.0.1:" + std::to_string(tollmark::testing::unused_port()) +
        "/v1/chat/completions\"\nusage:\n  ledger: false\nupstreams:\n";
    for (int i = 0; i < kUpstreams; ++i) {
        upstreams.push_back(std::make_unique<FakeUpstream>([](const RecordedRequest&, Exchange& ex) {
            // Long enough for every request of a round to be in flight together.
            if (ex.pause(100ms))
                ex.respond(200, R"({"id":"ok","choices":[]})", {{"content-type", "application/json"}});
        }));
        yaml += "  - {name: u" + std::to_string(i) + ", url: \"" + upstreams.back()->url("/v1") +
                "\", models: [m" + std::to_string(i) + "]}\n";
    }
    write_config(yaml);
    auto tm = start(true, 256);
    std::vector<std::string> bodies;
    for (int i = 0; i < kUpstreams; ++i) bodies.push_back(chat_body("burst", false, "m" + std::to_string(i)));
    std::map<int, int> statuses;
    // Each round goes to another upstream, so that the idle connections the last round left
    // are not the ones this round needs: they are still held while new ones are made.
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (int i = 0; i < kAtOnce; ++i) {
            clients.push_back(std::make_unique<RawConnection>(port_));
            post(*clients.back(), bodies[static_cast<std::size_t>(round % kUpstreams)]);
        }
        for (auto& c : clients) {
            auto r = c->read_response(30s);
            // Its place goes to a client that waits beyond the connection limit.
            c->close();
            ++statuses[r ? r->status : 0];
            if (r && r->status != 200) ADD_FAILURE() << r->status << " " << r->body;
        }
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{200, kAtOnce * kRounds}}));
    EXPECT_EQ(tm->out().find("Too many open files"), std::string::npos) << tm->out();
    EXPECT_EQ(tm->out().find("accept failed"), std::string::npos);
    tm->signal(SIGTERM);
    EXPECT_EQ(tm->wait_exit(10s), 0);
}

// Console lines to a pipe (a file, journald) carry no colour escapes, NO_COLOR or not.
TEST_F(LifecycleTest, ConsoleLinesToAPipeArePlain) {
    write_config(server_section("http://127.0.0.1:9/v1") + "logging:\n  file: \"tm.log\"\n");
    auto tm = start(/*no_color=*/false);
    tm->signal(SIGINT);
    EXPECT_EQ(tm->wait_exit(5s), 0);
    const std::string out = tm->out();
    EXPECT_NE(out.find("INFO ThreadId(01) tollmark: Starting TOLLMARK v" + std::string(tollmark::kVersion)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Shutdown complete"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(log_file().find('\x1b'), std::string::npos);
}

}  // namespace
