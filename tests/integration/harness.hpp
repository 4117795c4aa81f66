// Runs the real server in-process on an ephemeral loopback port, with its log captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <simdjson.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "config/config.hpp"
#include "log/testing.hpp"
#include "support/fake_upstream.hpp"
#include "support/raw_client.hpp"

namespace testing_support {

// Polls `pred` until it holds or `timeout` passes; for waiting on another thread's effect.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The name of a parameterised row, for INSTANTIATE_TEST_SUITE_P: rows carry a `name` made of
// letters, digits and underscores.
struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

// The /stats document, parsed, with typed look-ups by a path of member names
// ({"per_model", "gpt-x", "requests"}). A look-up that finds nothing of the type asked for
// gives nullopt or an empty value, so that EXPECT_EQ shows it against what was wanted.
class StatsDoc {
public:
    using Path = std::vector<std::string_view>;
    using Counts = std::map<std::string, std::uint64_t>;

    explicit StatsDoc(std::string text) : text_(std::move(text)) {
        ok_ = parser_->parse(text_).get(root_) == simdjson::SUCCESS && root_.is_object();
        if (!ok_) ADD_FAILURE() << "/stats is not a JSON object: " << text_;
    }
    StatsDoc(const StatsDoc&) = delete;
    StatsDoc& operator=(const StatsDoc&) = delete;
    StatsDoc(StatsDoc&&) = default;

    const std::string& text() const { return text_; }

    std::optional<std::uint64_t> num(Path path) const {
        std::uint64_t v;
        if (auto e = at(path); e && e->get_uint64().get(v) == simdjson::SUCCESS) return v;
        return std::nullopt;
    }
    // The member names of the object at `path`, in document order.
    std::vector<std::string> keys(Path path) const {
        std::vector<std::string> out;
        each(path, [&](std::string_view k, simdjson::dom::element) { out.emplace_back(k); });
        return out;
    }
    // The unsigned members of the object at `path`.
    Counts counts(Path path) const {
        Counts out;
        each(path, [&](std::string_view k, simdjson::dom::element v) {
            std::uint64_t n;
            if (v.get_uint64().get(n) == simdjson::SUCCESS) out.emplace(k, n);
        });
        return out;
    }
    // The string members of the object at `path` (the rate limits of a model, say).
    std::map<std::string, std::string> strings(Path path) const {
        std::map<std::string, std::string> out;
        each(path, [&](std::string_view k, simdjson::dom::element v) {
            std::string_view s;
            if (v.get_string().get(s) == simdjson::SUCCESS) out.emplace(k, s);
        });
        return out;
    }
    // Whether the object at `path` holds each of `want`'s members with its value (others may
    // be there too); the failure names each one that differs.
    ::testing::AssertionResult has_counts(Path path, const Counts& want) const {
        const Counts got = counts(path);
        std::string diff;
        for (const auto& [k, v] : want) {
            auto it = got.find(k);
            if (it == got.end()) {
                diff += "\n  " + k + ": missing, want " + std::to_string(v);
            } else if (it->second != v) {
                diff += "\n  " + k + ": " + std::to_string(it->second) + ", want " + std::to_string(v);
            }
        }
        if (diff.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "at " << describe(path) << ":" << diff << "\nin " << text_;
    }
    // Whether any member name or string value holds `needle`.
    bool mentions(std::string_view needle) const { return ok_ && mentions_in(root_, needle); }

private:
    static std::string describe(Path path) {
        std::string out;
        for (auto p : path) {
            if (!out.empty()) out += '/';
            out += p;
        }
        return out.empty() ? "the top" : out;
    }
    std::optional<simdjson::dom::element> at(Path path) const {
        if (!ok_) return std::nullopt;
        simdjson::dom::element e = root_;
        for (auto key : path) {
            if (e.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
        }
        return e;
    }
    template <class F>
    void each(Path path, F f) const {
        simdjson::dom::object o;
        if (auto e = at(path); !e || e->get_object().get(o) != simdjson::SUCCESS) return;
        for (auto [k, v] : o) f(k, v);
    }
    static bool mentions_in(simdjson::dom::element e, std::string_view needle) {
        if (simdjson::dom::object o; e.get_object().get(o) == simdjson::SUCCESS) {
            for (auto [k, v] : o)
                if (k.find(needle) != std::string_view::npos || mentions_in(v, needle)) return true;
        } else if (simdjson::dom::array a; e.get_array().get(a) == simdjson::SUCCESS) {
            for (auto v : a)
                if (mentions_in(v, needle)) return true;
        } else if (std::string_view s; e.get_string().get(s) == simdjson::SUCCESS) {
            return s.find(needle) != std::string_view::npos;
        }
        return false;
    }

    std::string text_;
    // The document's elements point into the parser, which therefore stays where it is.
    std::unique_ptr<simdjson::dom::parser> parser_ = std::make_unique<simdjson::dom::parser>();
    simdjson::dom::element root_;
    bool ok_ = false;
};

// Members a case expects in one object of /stats.
struct StatsCheck {
    StatsDoc::Path at;
    StatsDoc::Counts want;
};

inline void expect_stats(const StatsDoc& stats, const std::vector<StatsCheck>& checks) {
    for (const auto& c : checks) EXPECT_TRUE(stats.has_counts(c.at, c.want));
}

// Captures every log line of the process while alive.
class LogCapture {
public:
    explicit LogCapture(std::string filter = "debug") {
        char name[] = "/tmp/tollmark-log-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        tollmark::log::reset_for_testing();
        tollmark::log::Options o;
        o.filter = std::move(filter);
        o.color = false;
        tollmark::log::SetupHooks hooks;
        hooks.console_fd = fd_;
        handle_ = std::move(*tollmark::log::setup(o, hooks));
    }
    ~LogCapture() {
        handle_.reset();
        tollmark::log::reset_for_testing();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string text() const {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }
    // Waits a little for a line written by another thread.
    bool wait_for(std::string_view s, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (contains(s)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return contains(s);
    }
    std::size_t count(std::string_view s) const {
        std::string t = text();
        std::size_t n = 0;
        for (auto p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
        return n;
    }

private:
    int fd_ = -1;
    std::string path_;
    std::unique_ptr<tollmark::log::WriterHandle> handle_;
};

// A configuration whose remote and local servers refuse connections unless a test sets them.
inline tollmark::Config test_config() {
    tollmark::Config c;
    c.server.bind = "127.0.0.1:0";
    c.server.upstream_url = "http://127.0.0.1:9/v1";
    c.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
    c.usage.ledger_enabled = false;  // tests that want one name a file of their own
    return c;
}

// An upstream that gives every request the same whole answer.
inline tollmark::testing::FakeHandler answering(int status, std::string body,
                                                tollmark::testing::FakeHeaders headers = {}) {
    return [=](const tollmark::testing::RecordedRequest&, tollmark::testing::Exchange& ex) {
        ex.respond(status, body, headers);
    };
}

// The remote and the local server of one case: each a fake that answers with its handler or,
// given none, an address where nothing listens. config() points a test configuration at them.
class Upstreams {
public:
    explicit Upstreams(tollmark::testing::FakeHandler remote, tollmark::testing::FakeHandler local = {}) {
        if (remote) remote_.emplace(std::move(remote));
        if (local) local_.emplace(std::move(local));
        remote_port_ = remote_ ? remote_->port() : tollmark::testing::unused_port();
        local_port_ = local_ ? local_->port() : tollmark::testing::unused_port();
    }
    tollmark::Config config() const {
        auto c = test_config();
        c.server.upstream_url = remote_url("/v1");
        c.llm.endpoint = local_url("/v1/chat/completions");
        return c;
    }
    std::string remote_url(std::string_view path = "") const { return url(remote_port_, path); }
    std::string local_url(std::string_view path = "") const { return url(local_port_, path); }
    std::uint16_t remote_port() const { return remote_port_; }
    // Requests each one received (none when absent).
    std::size_t remote_hits() const { return remote_ ? remote_->request_count() : 0; }
    std::size_t local_hits() const { return local_ ? local_->request_count() : 0; }
    std::vector<tollmark::testing::RecordedRequest> remote_requests() const {
        return remote_ ? remote_->requests() : std::vector<tollmark::testing::RecordedRequest>{};
    }
    std::vector<tollmark::testing::RecordedRequest> local_requests() const {
        return local_ ? local_->requests() : std::vector<tollmark::testing::RecordedRequest>{};
    }

private:
    static std::string url(std::uint16_t port, std::string_view path) {
        return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    }
    std::optional<tollmark::testing::FakeUpstream> remote_;
    std::optional<tollmark::testing::FakeUpstream> local_;
    std::uint16_t remote_port_ = 0;
    std::uint16_t local_port_ = 0;
};

// Answer headers a case expects: each with its value, or nullopt where it must be absent.
using HeaderChecks = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline void expect_headers(const RawResponse& r, const HeaderChecks& want) {
    for (const auto& [name, value] : want) EXPECT_EQ(r.header(name), value) << name;
}

class RunningServer {
public:
    explicit RunningServer(tollmark::Config config) {
        auto s = tollmark::Server::create(std::move(config));
        if (!s) {
            ADD_FAILURE() << s.error().debug();
            return;
        }
        server_.emplace(std::move(*s));
        auto port = server_->bind(2);
        if (!port) {
            ADD_FAILURE() << port.error().debug();
            return;
        }
        port_ = *port;
        thread_ = std::thread([this] {
            auto r = server_->serve();
            std::lock_guard lock(mu_);
            served_ = r ? *r : tollmark::ServeEnd{-1};
            served_cv_.notify_all();
        });
    }
    ~RunningServer() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }
    tollmark::Server& server() { return *server_; }
    // What serve() returned ({-1} for an error), once it has; nullopt after `timeout`.
    std::optional<tollmark::ServeEnd> wait_served(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        served_cv_.wait_for(lock, timeout, [&] { return served_.has_value(); });
        return served_;
    }
    const tollmark::AppState& state() const { return *server_->shared_state(); }
    std::uint64_t requests_processed() const { return state().stats->requests_processed(); }
    std::string stats_json() const {
        auto r = http_request(port_, "GET", "/stats");
        return r ? r->body : std::string();
    }
    StatsDoc stats() const { return StatsDoc(stats_json()); }
    // Requests whose handling has ended, answered or not (each is counted once in /metrics
    // when its record is written, after everything it logs).
    std::uint64_t requests_finished() const {
        auto r = http_request(port_, "GET", "/metrics");
        if (!r) return 0;
        std::uint64_t n = 0;
        std::istringstream lines(r->body);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("tollmark_requests_total{")) continue;
            n += std::stoull(line.substr(line.rfind(' ') + 1));
        }
        return n;
    }

private:
    std::optional<tollmark::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable served_cv_;
    std::optional<tollmark::ServeEnd> served_;
};

}  // namespace testing_support
