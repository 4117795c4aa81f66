// Runs the real server in-process on an ephemeral loopback port, with its log captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "log/testing.hpp"
#include "server/state.hpp"
#include "support/raw_client.hpp"

namespace testing_support {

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
    std::optional<tollmark::ServeEnd> wait_served(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        served_cv_.wait_for(lock, timeout, [&] { return served_.has_value(); });
        return served_;
    }
    const tollmark::AppState& state() const { return *server_->shared_state(); }
    std::uint64_t requests_processed() const {
        std::shared_lock l(state().requests_processed->mutex);
        return state().requests_processed->value;
    }
    std::string stats_json() const {
        auto r = http_request(port_, "GET", "/stats");
        return r ? r->body : std::string();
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
