// A session on its own: one connection served through a scripted SessionHost on a loopback
// socket, the client writing raw bytes. Routing by exact and prefix path, the go-ahead for a
// client that waits before sending its body, the close once a drain begins, and the in-flight
// counts and hooks the listener relies on.
#include "http/server/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/raw_client.hpp"

namespace {

using namespace tollmark::http;
using namespace tollmark::http::server_detail;
using testing_support::RawConnection;

// Plays the listener: a fixed route table, a drain the test begins, and what the hooks saw of
// the home's counts when they were called (the listener relies on the counts being lowered by
// then).
class ScriptedHost final : public SessionHost {
public:
    explicit ScriptedHost(const Home& home) : home_(home) {}

    std::vector<Route> table;
    std::atomic<bool> drain{false};
    std::atomic<int> requests_done{0};
    std::atomic<int> connections_closed{0};
    // Written on the session's thread: read them there.
    std::vector<std::uint64_t> requests_at_done;
    std::vector<std::uint64_t> open_at_close;

    const std::vector<Route>& routes() const override { return table; }
    std::shared_ptr<const AccessPolicy> current_policy() const override { return policy_; }
    bool draining() const override { return drain.load(); }
    void request_done() noexcept override {
        requests_at_done.push_back(home_.requests.load());
        ++requests_done;
    }
    void connection_closed() noexcept override {
        open_at_close.push_back(home_.open.load());
        ++connections_closed;
    }

private:
    const Home& home_;
    std::shared_ptr<const AccessPolicy> policy_ = std::make_shared<const AccessPolicy>();
};

// What a coroutine on the session's thread waits on until the test lets it go.
class Gate {
public:
    explicit Gate(net::io_context& ioc) : ioc_(ioc), timer_(ioc) {}
    net::awaitable<void> pass() {
        // Set and waited on in one step of the thread: an open() posted after `waiting` is seen
        // finds the wait started.
        waiting = true;
        timer_.expires_at(net::steady_timer::time_point::max());
        co_await timer_.async_wait(tuple_awaitable);
        waiting = false;
    }
    void open() {
        net::post(ioc_, [this] { timer_.cancel(); });
    }
    std::atomic<bool> waiting{false};

private:
    net::io_context& ioc_;
    net::steady_timer timer_;
};

// One chunk, then the end: once the gate opens, when there is one.
class GatedChunks final : public ChunkSource {
public:
    explicit GatedChunks(Gate* gate) : gate_(gate) {}
    net::awaitable<std::expected<std::optional<std::string>, tollmark::HttpError>> next() override {
        if (sent_++ == 0) co_return std::optional<std::string>("a");
        if (gate_) co_await gate_->pass();
        co_return std::optional<std::string>();
    }

private:
    Gate* gate_;
    int sent_ = 0;
};

// The home's counts and its ring of requests in flight, read on the session's thread.
struct Seen {
    std::uint64_t open = 0;
    std::uint64_t requests = 0;
    std::uint64_t streams = 0;
    std::vector<std::string> listed;  // "METHOD path", " streaming" when it is
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << "open=" << s.open << " requests=" << s.requests << " streams=" << s.streams << " [";
    for (const auto& l : s.listed) os << l << ";";
    return os << "]";
}

template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

std::string get(std::string_view target, std::string_view extra = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

class HttpSession : public ::testing::Test {
protected:
    HttpSession() {
        net::co_spawn(ioc_, accept_loop(), net::detached);
        runner_ = std::thread([this] { ioc_.run(); });
    }
    ~HttpSession() override {
        ioc_.stop();
        runner_.join();
    }

    std::uint16_t port() const { return port_; }

    // What `f` returns when run on the session's thread.
    template <class F>
    auto on_io(F f) {
        std::promise<decltype(f())> result;
        net::post(ioc_, [&] { result.set_value(f()); });
        return result.get_future().get();
    }

    // Added on the session's thread, which reads the table.
    void route(std::string path, bool prefix, Handler handler, bool watched = false) {
        on_io([&] {
            host_.table.push_back(Route{std::move(path), std::move(handler), watched, prefix});
            return true;
        });
    }

    Seen look() {
        return on_io([this] {
            Seen s{home_.open.load(), home_.requests.load(), home_.streams.load(), {}};
            for (ActiveRequest* r = home_.active.next; r != &home_.active; r = r->next)
                s.listed.push_back(r->method + " " + r->path + (r->streaming ? " streaming" : ""));
            return s;
        });
    }
    // Waits until the session has let go of its `n`th request: it has then also decided whether
    // to keep the connection.
    bool done(int n) {
        return eventually([&] { return host_.requests_done.load() == n; });
    }

    // Reads the rest of the connection; true when the server closed it.
    static bool closed_by_server(RawConnection& conn) {
        conn.read_until([](const std::string&) { return false; });
        return conn.eof() && conn.buffer().empty();
    }

    // Members go in reverse: the sessions the context still holds give back to `home_` and
    // `host_` as they are destroyed.
    Home home_;
    ScriptedHost host_{home_};
    net::io_context ioc_{1};
    tcp::acceptor acceptor_{ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
    Gate gate_{ioc_};
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    std::thread runner_;

private:
    // Counts each connection as the listener does before handing it over.
    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(tuple_awaitable);
            if (ec) co_return;
            ++home_.open;
            net::co_spawn(ioc_, serve_connection(&host_, &home_, std::move(socket)), net::detached);
        }
    }
};

Handler says(std::string name) {
    return [name](ServerRequest& req) -> net::awaitable<ServerResponse> {
        co_return ServerResponse::text(200, name + " path=" + req.path + " query=" + req.query);
    };
}

// An exact route wins over a prefix route listed before it; among prefix routes the first
// listed wins, not the longest; a prefix route takes only paths longer than its own. The
// query string plays no part, and a preflight never reaches a handler.
TEST_F(HttpSession, RoutesByExactPathThenFirstPrefix) {
    route("/v1/", true, says("v1-prefix"));
    route("/v1/models", false, says("models"));
    route("/v1/models/", true, says("models-prefix"));
    route("/health", false, says("health"));
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET", "/v1/models", 200, "models path=/v1/models query="},
        {"POST", "/v1/models?limit=2", 200, "models path=/v1/models query=limit=2"},
        {"GET", "/v1/models/gpt", 200, "v1-prefix path=/v1/models/gpt query="},
        {"GET", "/v1/chat/completions", 200, "v1-prefix path=/v1/chat/completions query="},
        {"GET", "/v1/", 404, ""},
        {"GET", "/v1", 404, ""},
        {"GET", "/health/", 404, ""},
        {"GET", "/HEALTH", 404, ""},
        {"OPTIONS", "/v1/models", 200, ""},
    };
    RawConnection conn(port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        ASSERT_TRUE(conn.send_all(c.method + " " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        auto r = conn.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
    // All on one connection, and every request out of flight once answered.
    ASSERT_TRUE(done(static_cast<int>(cases.size())));
    EXPECT_EQ(look(), (Seen{1, 0, 0, {}}));
}

// The interim "100 Continue" goes to a client that asked for it and still has a body to send,
// and to no other.
TEST_F(HttpSession, ContinueOnlyForAClientWaitingToSendItsBody) {
    route("/echo", false, [](ServerRequest& req) -> net::awaitable<ServerResponse> {
        co_return ServerResponse::text(200, "got " + req.body);
    });
    struct Case {
        std::string name;
        std::string head;
        bool go_ahead;
        std::string body;  // sent after the head (and after the go-ahead when there is one)
    };
    const std::string post = "POST /echo HTTP/1.1\r\nHost: localhost\r\n";
    const std::vector<Case> cases = {
        {"waits", post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", true, "hello"},
        {"nothing to send", post + "Expect: 100-continue\r\nContent-Length: 0\r\n\r\n", false, ""},
        {"does not wait", post + "Content-Length: 5\r\n\r\n", false, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(port());
        ASSERT_TRUE(conn.send_all(c.head));
        if (c.go_ahead) {
            ASSERT_TRUE(conn.read_until(
                [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
            EXPECT_EQ(conn.buffer(), "HTTP/1.1 100 Continue\r\n\r\n");
            conn.buffer().clear();
        }
        ASSERT_TRUE(conn.send_all(c.body));
        auto r = conn.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "got " + c.body);
    }
}

// A large body reaches the handler whole however it is cut into writes, the request after it on
// the same connection is read as its own, and a body cut short by the client's end is refused.
TEST_F(HttpSession, LargeBodiesArriveWholeHoweverTheyAreSent) {
    route("/size", false, [](ServerRequest& req) -> net::awaitable<ServerResponse> {
        std::size_t sum = 0;
        for (const unsigned char c : req.body) sum = sum * 31 + c;
        co_return ServerResponse::text(200, std::to_string(req.body.size()) + " " + std::to_string(sum));
    });
    std::string body(200 * 1024, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    std::size_t sum = 0;
    for (const unsigned char c : body) sum = sum * 31 + c;
    const std::string expected = std::to_string(body.size()) + " " + std::to_string(sum);
    const std::string head =
        "POST /size HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    struct Case {
        std::string name;
        std::vector<std::size_t> cuts;  // where the writes of head + body end, the last one implied
    };
    const std::vector<Case> cases = {
        {"one write", {}},
        {"head alone first", {head.size()}},
        {"a few bytes of body with the head", {head.size() + 10}},
        {"many pieces", {head.size() + 1000, head.size() + 70000, head.size() + 70001, head.size() + 150000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(port());
        const std::string all = head + body;
        std::size_t at = 0;
        for (const std::size_t cut : c.cuts) {
            ASSERT_TRUE(conn.send_all(std::string_view(all).substr(at, cut - at)));
            at = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The next request follows the body in the same write.
        ASSERT_TRUE(conn.send_all(all.substr(at) + get("/size")));
        auto r = conn.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, expected);
        auto next = conn.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "0 0");
    }
    {
        SCOPED_TRACE("cut short");
        RawConnection conn(port());
        ASSERT_TRUE(conn.send_all(head + body.substr(0, 40000)));
        conn.finish_sending();
        auto r = conn.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
    }
}

// A watched answer that fails ends its connection, and ends it cleanly: the watch's read is over
// before the session goes (under ASan a read left behind would use the freed session). A client
// that leaves while its answer is under way ends the answer; the next connection is served.
TEST_F(HttpSession, WatchedAnswersEndWithTheirConnection) {
    route(
        "/fails", false,
        [this](ServerRequest&) -> net::awaitable<ServerResponse> {
            co_await gate_.pass();
            throw std::runtime_error("handler failed");
        },
        true);
    route(
        "/waits", false,
        [this](ServerRequest&) -> net::awaitable<ServerResponse> {
            co_await gate_.pass();
            co_return ServerResponse::text(200, "late");
        },
        true);
    route("/fast", false, says("fast"), true);
    {
        RawConnection conn(port());
        ASSERT_TRUE(conn.send_all(get("/fails")));
        ASSERT_TRUE(eventually([&] { return gate_.waiting.load(); }));
        gate_.open();
        EXPECT_TRUE(closed_by_server(conn));
        EXPECT_TRUE(done(1));
    }
    {
        RawConnection conn(port());
        ASSERT_TRUE(conn.send_all(get("/waits")));
        ASSERT_TRUE(eventually([&] { return gate_.waiting.load(); }));
        conn.close();
        // The client's end cancels the wait: the request is let go without the gate opening.
        EXPECT_TRUE(done(2));
    }
    RawConnection conn(port());
    ASSERT_TRUE(conn.send_all(get("/fast") + get("/fast")));
    for (int i = 0; i < 2; ++i) {
        auto r = conn.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "fast path=/fast query=");
    }
}

// Before a drain a connection is kept; once it has begun the next answer, whole or streamed,
// says "Connection: close" and the connection ends after it, complete.
TEST_F(HttpSession, ClosesAfterTheNextAnswerOnceADrainBegins) {
    route("/whole", false, says("whole"));
    route("/stream", false, [](ServerRequest&) -> net::awaitable<ServerResponse> {
        ServerResponse res;
        res.stream = std::make_unique<GatedChunks>(nullptr);
        co_return res;
    });
    int requests = 0;
    for (const char* path : {"/whole", "/stream"}) {
        SCOPED_TRACE(path);
        RawConnection conn(port());
        for (bool draining : {false, true}) {
            // Once the last request is done, so that the drain comes after its connection was kept.
            ASSERT_TRUE(done(requests));
            host_.drain = draining;
            ++requests;
            ASSERT_TRUE(conn.send_all(get(path)));
            auto r = conn.read_response();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_TRUE(r->complete);
            EXPECT_EQ(r->header("connection"), draining ? std::optional<std::string>("close") : std::nullopt);
        }
        EXPECT_TRUE(closed_by_server(conn));
    }
    ASSERT_TRUE(eventually([&] { return host_.connections_closed.load() == 2; }));
    EXPECT_EQ(look(), (Seen{0, 0, 0, {}}));
    EXPECT_EQ(on_io([this] { return host_.open_at_close; }), (std::vector<std::uint64_t>{0, 0}));
}

// A request is listed and counted from its head to its answer, a streamed one counted as a
// stream too; a drain begun while it is in flight closes its connection after its answer. The
// hooks come after the counts went down.
TEST_F(HttpSession, CountsARequestInFlightUntilItsAnswerIsOut) {
    route("/wait", false, [this](ServerRequest&) -> net::awaitable<ServerResponse> {
        co_await gate_.pass();
        co_return ServerResponse::text(200, "done");
    });
    route("/stream", false, [this](ServerRequest&) -> net::awaitable<ServerResponse> {
        ServerResponse res;
        res.stream = std::make_unique<GatedChunks>(&gate_);
        co_return res;
    });

    RawConnection streaming(port());
    ASSERT_TRUE(streaming.send_all(get("/stream")));
    ASSERT_TRUE(eventually([&] { return gate_.waiting.load(); }));
    EXPECT_EQ(look(), (Seen{1, 1, 1, {"GET /stream streaming"}}));
    gate_.open();
    auto s = streaming.read_response();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->complete);
    EXPECT_EQ(s->chunks, std::vector<std::string>{"a"});
    ASSERT_TRUE(done(1));
    EXPECT_EQ(look(), (Seen{1, 0, 0, {}}));

    RawConnection waiting(port());
    ASSERT_TRUE(waiting.send_all(get("/wait")));
    ASSERT_TRUE(eventually([&] { return gate_.waiting.load(); }));
    EXPECT_EQ(look(), (Seen{2, 1, 0, {"GET /wait"}}));
    host_.drain = true;
    gate_.open();
    auto w = waiting.read_response();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->body, "done");
    EXPECT_EQ(w->header("connection"), "close");
    EXPECT_TRUE(closed_by_server(waiting));
    ASSERT_TRUE(eventually([&] { return host_.connections_closed.load() == 1; }));
    // The other connection is still open, and idle.
    EXPECT_EQ(look(), (Seen{1, 0, 0, {}}));
    EXPECT_EQ(on_io([this] { return host_.requests_at_done; }), (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(on_io([this] { return host_.open_at_close; }), std::vector<std::uint64_t>{1});
}

}  // namespace
