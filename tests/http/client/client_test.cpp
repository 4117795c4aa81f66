// The outgoing client against a scripted loopback server: heads and bodies, streaming without
// added delay, pooling, every failure class, request validation, cancellation, back-pressure
// and many concurrent requests.
#include "http/client/client.hpp"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/error.hpp"
#include "support/fake_upstream.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using tollmark::error_chain;
using tollmark::HttpError;
using tollmark::http::BodyStream;
using tollmark::http::ClientSettings;
using tollmark::http::Header;
using tollmark::http::HttpClient;
using tollmark::http::kBodyBufferLimit;
using tollmark::http::OutgoingRequest;
using tollmark::http::Response;
using tollmark::testing::Exchange;
using tollmark::testing::FakeHeaders;
using tollmark::testing::FakeUpstream;
using tollmark::testing::RecordedRequest;
using tollmark::testing::unused_port;

// Set on the threads that run the test's io_context: a completion that resumed its coroutine
// anywhere else (the client's own thread) shows up as false.
thread_local bool t_io_thread = false;

#define CO_REQUIRE(cond)                                   \
    do {                                                   \
        if (!(cond)) {                                     \
            ADD_FAILURE() << "requirement failed: " #cond; \
            co_return;                                     \
        }                                                  \
    } while (0)

// A handshake between the test and a handler thread.
struct Gate {
    std::atomic<int> value{0};
    void open(int v) { value = v; }
    // In the handler: waits until the test opened the gate to at least `v`.
    bool wait(int v, Exchange& ex) {
        for (int i = 0; i < 2000 && value.load() < v; ++i)
            if (!ex.pause(5ms)) return false;
        return value.load() >= v;
    }
};

struct Collected {
    std::string bytes;
    std::vector<std::string> chunks;
    std::optional<HttpError> error;
};

net::awaitable<Collected> collect(BodyStream& body) {
    Collected c;
    for (;;) {
        auto r = co_await body.next();
        EXPECT_TRUE(t_io_thread);
        if (!r) {
            c.error = r.error();
            co_return c;
        }
        if (!*r) co_return c;
        c.bytes += **r;
        c.chunks.push_back(std::move(**r));
    }
}

net::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    net::steady_timer t(co_await net::this_coro::executor, d);
    co_await t.async_wait(net::use_awaitable);
}

OutgoingRequest post_to(std::string url, std::string body = "{}", std::vector<Header> headers = {}) {
    return OutgoingRequest{std::move(url), std::move(headers), std::move(body)};
}

std::string describe(const HttpError& e) { return e.debug(); }

// A bare listening socket on a loopback port, for upstreams a scripted fake cannot play.
struct LoopbackListener {
    explicit LoopbackListener(int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(fd, backlog) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    }
    ~LoopbackListener() {
        if (fd >= 0) ::close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"; }

    int fd = -1;
    sockaddr_in addr{};
    bool ok = false;
};

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A developer's proxy settings must not capture the loopback test servers.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        client = make_client({});
    }

    static std::shared_ptr<HttpClient> make_client(ClientSettings s) {
        auto c = HttpClient::create(s);
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
        return c ? *c : nullptr;
    }

    static ClientSettings short_timeout(std::chrono::seconds total) {
        ClientSettings s;
        s.total_timeout = total;
        return s;
    }

    // Runs the io_context on `threads` threads until every operation is done. A hang (an
    // operation that never completes) fails the test instead of stalling the run.
    void run_io(int threads = 1) {
        ioc.restart();
        auto runner = [this] {
            t_io_thread = true;
            ioc.run_for(60s);
            t_io_thread = false;
        };
        std::vector<std::thread> extra;
        for (int i = 1; i < threads; ++i) extra.emplace_back(runner);
        runner();
        for (auto& t : extra) t.join();
        if (!ioc.stopped()) {
            ADD_FAILURE() << "operations still pending after 60 s";
            client.reset();
            ioc.restart();
            ioc.run_for(5s);
        }
    }

    template <class F>
    void run(F&& body, int threads = 1) {
        std::exception_ptr failure;
        bool done = false;
        net::co_spawn(ioc, body(), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        run_io(threads);
        EXPECT_TRUE(done);
        if (failure) std::rethrow_exception(failure);
    }

    net::io_context ioc;
    std::shared_ptr<HttpClient> client;
};

// ---------------------------------------------------------------------------------------------
// Heads and bodies

TEST_F(ClientTest, SendsThePostAndReturnsStatusHeadersAndBody) {
    struct Case {
        const char* name;
        bool chunked;
    };
    for (Case c : {Case{"content-length", false}, Case{"chunked", true}}) {
        SCOPED_TRACE(c.name);
        const std::string body = R"({"choices":[{"text":"hi"}]})";
        FakeUpstream up([&](const RecordedRequest&, Exchange& ex) {
            FakeHeaders h{
                {"X-Custom", "a b"}, {"x-dup", "1"}, {"x-dup", "2"}, {"X-Pad", "  v  "}, {"X-Empty", ""}};
            if (c.chunked) {
                ex.begin_chunked(201, h);
                ex.chunk(body.substr(0, 10));
                ex.chunk(body.substr(10));
                ex.end_chunked();
            } else {
                ex.send_head(201, h, body.size(), "Made It");
                ex.write(body);
            }
        });
        run([&]() -> net::awaitable<void> {
            // Built outside the co_await: g++ 12 miscompiles braced lists inside one.
            std::vector<Header> headers{
                {"authorization", "Bearer k"}, {"user-agent", "tm/1"}, {"x-tab", "a\tb"}, {"x-blank", ""}};
            auto r = co_await client->send(
                post_to(up.url("/v1/chat/completions?x=1"), R"({"model":"m"})", headers));
            EXPECT_TRUE(t_io_thread);
            CO_REQUIRE(r.has_value());
            EXPECT_EQ(r->head.status, 201u);
            EXPECT_EQ(r->head.reason, std::string(c.chunked ? "Created" : "Made It"));
            std::vector<std::pair<std::string, std::string>> xs;
            for (const auto& h : r->head.headers)
                if (h.name.starts_with("X-") || h.name.starts_with("x-")) xs.emplace_back(h.name, h.value);
            std::vector<std::pair<std::string, std::string>> want{
                {"X-Custom", "a b"}, {"x-dup", "1"}, {"x-dup", "2"}, {"X-Pad", "v"}, {"X-Empty", ""}};
            EXPECT_EQ(xs, want);
            auto all = co_await r->body.read_all();
            EXPECT_TRUE(t_io_thread);
            CO_REQUIRE(all.has_value());
            EXPECT_EQ(*all, body);
            auto after = co_await r->body.next();
            CO_REQUIRE(after.has_value());
            EXPECT_FALSE(after->has_value());
        });

        auto reqs = up.requests();
        ASSERT_EQ(reqs.size(), 1u);
        const auto& q = reqs[0];
        EXPECT_EQ(q.method, "POST");
        EXPECT_EQ(q.target, "/v1/chat/completions?x=1");
        EXPECT_EQ(q.body, R"({"model":"m"})");
        EXPECT_EQ(q.header("content-type"), "application/json");
        EXPECT_EQ(q.header_count("content-type"), 1u);
        EXPECT_EQ(q.header("authorization"), "Bearer k");
        EXPECT_EQ(q.header("user-agent"), "tm/1");
        EXPECT_EQ(q.header("x-tab"), "a\tb");
        EXPECT_EQ(q.header("x-blank"), "");
        EXPECT_FALSE(q.header("expect").has_value());
        EXPECT_FALSE(q.header("accept-encoding").has_value());
        // The caller's headers keep their order.
        std::vector<std::string> order;
        for (const auto& [n, v] : q.headers)
            if (n == "authorization" || n == "user-agent" || n == "x-tab" || n == "x-blank")
                order.push_back(n);
        EXPECT_EQ(order, (std::vector<std::string>{"authorization", "user-agent", "x-tab", "x-blank"}));
    }
}

TEST_F(ClientTest, InterimResponsesAreSkippedAndErrorStatusesAreAnswers) {
    FakeUpstream up([](const RecordedRequest&, Exchange& ex) {
        ex.write("HTTP/1.1 100 Continue\r\nx-interim: yes\r\n\r\n");
        ex.respond(429, R"({"error":"slow down"})", {{"retry-after", "1"}});
    });
    run([&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(up.url("/")));
        CO_REQUIRE(r.has_value());
        EXPECT_EQ(r->head.status, 429u);
        EXPECT_EQ(r->head.reason, "Too Many Requests");
        for (const auto& h : r->head.headers) EXPECT_NE(h.name, "x-interim");
        auto body = co_await r->body.read_all();
        CO_REQUIRE(body.has_value());
        EXPECT_EQ(*body, R"({"error":"slow down"})");
    });
}

TEST_F(ClientTest, EmptyBodyEndsAtOnce) {
    FakeUpstream up([](const RecordedRequest&, Exchange& ex) { ex.respond(200, ""); });
    run([&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(up.url("/")));
        CO_REQUIRE(r.has_value());
        auto n = co_await r->body.next();
        CO_REQUIRE(n.has_value());
        EXPECT_FALSE(n->has_value());
        auto again = co_await r->body.read_all();
        CO_REQUIRE(again.has_value());
        EXPECT_EQ(*again, "");
    });
}

// The head is handed over before any body byte exists, and each event reaches next() while
// the server is still waiting to send the following one: nothing is held back.
TEST_F(ClientTest, EventStreamArrivesChunkByChunk) {
    Gate gate;
    const std::vector<std::string> events{"data: {\"n\":0}\n\n", "data: {\"n\":1}\n\n", "data: [DONE]\n\n"};
    FakeUpstream up([&](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        if (!gate.wait(1, ex)) return;  // the test has the head
        for (std::size_t i = 0; i < events.size(); ++i) {
            ex.chunk(events[i]);
            if (!gate.wait(static_cast<int>(i) + 2, ex)) return;  // the test has event i
        }
        ex.chunk("tail-1;");
        ex.chunk("tail-2");
        ex.end_chunked();
    });
    run([&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(up.url("/stream")));
        CO_REQUIRE(r.has_value());
        EXPECT_EQ(r->head.status, 200u);
        gate.open(1);
        for (std::size_t i = 0; i < events.size(); ++i) {
            auto c = co_await r->body.next();
            EXPECT_TRUE(t_io_thread);
            CO_REQUIRE(c.has_value() && c->has_value());
            EXPECT_EQ(**c, events[i]);
            gate.open(static_cast<int>(i) + 2);
        }
        auto rest = co_await r->body.read_all();
        CO_REQUIRE(rest.has_value());
        EXPECT_EQ(*rest, "tail-1;tail-2");
    });
}

TEST_F(ClientTest, SequentialRequestsShareOneConnection) {
    FakeUpstream up([](const RecordedRequest& req, Exchange& ex) { ex.respond(200, req.body); });
    run([&]() -> net::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            auto r = co_await client->send(post_to(up.url("/"), std::to_string(i)));
            CO_REQUIRE(r.has_value());
            auto b = co_await r->body.read_all();
            CO_REQUIRE(b.has_value());
            EXPECT_EQ(*b, std::to_string(i));
        }
    });
    EXPECT_EQ(up.accepted(), 1);
    for (const auto& q : up.requests()) EXPECT_EQ(q.connection, 1);
}

// An upstream may close an idle keep-alive connection at any time: a request that finds its
// pooled connection gone before any answer byte is sent again, once, on a new connection. A
// new connection that fails, a second failure, or a failure after part of an answer is the
// upstream's answer and is reported.
TEST_F(ClientTest, ReusedConnectionGoneBeforeTheAnswerIsRetriedOnce) {
    enum class Later { CloseWhenIdle, ResetOnRequest, ResetEveryRequest, HalfAnswer };
    struct Case {
        const char* name;
        Later later;           // what happens to requests after the first
        bool ok;               // the second request gets its answer
        std::size_t requests;  // requests the upstream read in all
        int connections;
    };
    for (Case c : {Case{"closed while idle", Later::CloseWhenIdle, true, 2, 2},
                   Case{"reset when the request arrives", Later::ResetOnRequest, true, 3, 2},
                   Case{"reset again on the new connection", Later::ResetEveryRequest, false, 3, 2},
                   Case{"closed after part of the answer", Later::HalfAnswer, false, 2, 1}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> seen{0};
        FakeUpstream up([&](const RecordedRequest& req, Exchange& ex) {
            const int n = seen++;
            if (n == 0) {
                ex.respond(200, "first");
                if (c.later == Later::CloseWhenIdle) ex.close();
                return;
            }
            switch (c.later) {
                case Later::CloseWhenIdle: ex.respond(200, req.body); break;
                case Later::ResetOnRequest:
                    if (n == 1)
                        ex.reset();
                    else
                        ex.respond(200, req.body);
                    break;
                case Later::ResetEveryRequest: ex.reset(); break;
                case Later::HalfAnswer:
                    ex.write("HTTP/1.1 200 OK\r\ncontent-le");
                    ex.close();
                    break;
            }
        });
        run([&]() -> net::awaitable<void> {
            auto r1 = co_await client->send(post_to(up.url("/"), "one"));
            CO_REQUIRE(r1.has_value());
            auto b1 = co_await r1->body.read_all();
            CO_REQUIRE(b1.has_value());
            EXPECT_EQ(*b1, "first");
            auto r2 = co_await client->send(post_to(up.url("/"), "two"));
            if (!c.ok) {
                CO_REQUIRE(!r2.has_value());
                EXPECT_FALSE(r2.error().connect || r2.error().timeout || r2.error().body)
                    << describe(r2.error());
                co_return;
            }
            CO_REQUIRE(r2.has_value());
            auto b2 = co_await r2->body.read_all();
            CO_REQUIRE(b2.has_value());
            EXPECT_EQ(*b2, "two");
        });
        EXPECT_EQ(up.request_count(), c.requests);
        EXPECT_EQ(up.accepted(), c.connections);
    }
}

// Whatever arrives on a pooled connection while it is idle is no answer to the next request:
// a second answer, a 408 before the upstream closes, stray bytes, or just the end. The
// connection is closed and the next request goes out on a new one, and gets its own answer.
TEST_F(ClientTest, ConnectionWrittenToWhileIdleIsNotReused) {
    struct Case {
        const char* name;
        std::string stray;  // what the upstream sends after its first answer
        bool close;         // and then closes
    };
    const std::string extra = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nstray";
    for (const Case& c :
         {Case{"a second answer", extra, false}, Case{"two more answers", extra + extra, false},
          Case{"408 then the end",
               "HTTP/1.1 408 Request Timeout\r\nconnection: close\r\ncontent-length: 0\r\n\r\n", true},
          Case{"bytes that are no answer", "\r\n\r\nxyz", false}, Case{"only the end", "", true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> strays{0};
        FakeUpstream up([&](const RecordedRequest& req, Exchange& ex) {
            ex.respond(200, req.body);
            if (req.body != "one") return;
            ex.pause(50ms);
            ex.write(c.stray);
            ex.wait_delivered(5s);
            if (c.close) ex.close();
            ++strays;
        });
        run([&]() -> net::awaitable<void> {
            auto r1 = co_await client->send(post_to(up.url("/"), "one"));
            CO_REQUIRE(r1.has_value());
            auto b1 = co_await r1->body.read_all();
            CO_REQUIRE(b1.has_value());
            EXPECT_EQ(*b1, "one");
            for (int i = 0; i < 2000 && strays.load() == 0; ++i) co_await sleep_for(5ms);
            CO_REQUIRE(strays.load() == 1);
            for (const char* body : {"two", "three"}) {
                auto r = co_await client->send(post_to(up.url("/"), body));
                CO_REQUIRE(r.has_value());
                EXPECT_EQ(r->head.status, 200u);
                auto b = co_await r->body.read_all();
                CO_REQUIRE(b.has_value());
                EXPECT_EQ(*b, body);
            }
        });
        EXPECT_EQ(up.request_count(), 3u);
        EXPECT_EQ(up.accepted(), 2);
    }
}

// Idle connections are kept up to the client's limit, across its pools: beyond it the oldest
// is closed, and with a limit of 0 none is kept.
TEST_F(ClientTest, IdleConnectionsKeptUpToTheLimit) {
    struct Case {
        std::size_t limit;
        int accepted;  // for 4 requests at once, then 4 more one by one
        int closed;    // by the client, once the first 4 were answered
    };
    for (Case c : {Case{0, 8, 8}, Case{1, 4, 3}, Case{3, 4, 1}, Case{4, 4, 0}}) {
        SCOPED_TRACE(c.limit);
        ClientSettings settings;
        settings.max_idle_connections = c.limit;
        client = make_client(settings);
        Gate gate;
        FakeUpstream up([&](const RecordedRequest& req, Exchange& ex) {
            // The first four are answered together, once all four have arrived.
            if (req.body == "together") gate.wait(4, ex);
            ex.respond(200, req.body);
        });
        run([&]() -> net::awaitable<void> {
            auto one = [&]() -> net::awaitable<void> {
                auto r = co_await client->send(post_to(up.url("/"), "together"));
                CO_REQUIRE(r.has_value());
                auto b = co_await r->body.read_all();
                CO_REQUIRE(b.has_value());
            };
            auto all = [&]() -> net::awaitable<void> { co_await (one() && one() && one() && one()); };
            auto opener = [&]() -> net::awaitable<void> {
                for (int i = 0; i < 2000 && up.request_count() < 4; ++i) co_await sleep_for(2ms);
                gate.open(4);
            };
            co_await (all() && opener());
            for (int i = 0; i < 4; ++i) {
                auto r = co_await client->send(post_to(up.url("/"), "later"));
                CO_REQUIRE(r.has_value());
                auto b = co_await r->body.read_all();
                CO_REQUIRE(b.has_value());
            }
        });
        EXPECT_EQ(up.accepted(), c.accepted);
        EXPECT_TRUE(FakeUpstream::eventually([&] { return up.peer_closed() == c.closed; }))
            << up.peer_closed() << " closed";
        client.reset();
    }
}

// A fresh connection that the upstream resets is not tried again: the request may have done
// its work there.
TEST_F(ClientTest, NewConnectionResetBeforeTheAnswerIsNotRetried) {
    FakeUpstream up([](const RecordedRequest&, Exchange& ex) { ex.reset(); });
    run([&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(up.url("/")));
        CO_REQUIRE(!r.has_value());
    });
    EXPECT_EQ(up.request_count(), 1u);
    EXPECT_EQ(up.accepted(), 1);
}

// A name goes through the system resolver, which runs on a thread of its own and hands the
// addresses back to the io_context; a fresh client resolves again.
TEST_F(ClientTest, HostNamesAreResolved) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    FakeUpstream up([](const RecordedRequest& req, Exchange& ex) { ex.respond(200, req.body); });
    const std::string port = up.url().substr(up.url().rfind(':'));
    for (const std::string& name : {std::string("localhost"), std::string(host)}) {
        SCOPED_TRACE(name);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        bool loopback =
            ::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found &&
            reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        if (found) ::freeaddrinfo(found);
        if (!loopback) continue;  // this machine's name is not one of its loopback addresses
        for (int round = 0; round < 2; ++round) {
            auto fresh = make_client({});
            run([&]() -> net::awaitable<void> {
                auto r = co_await fresh->send(post_to("http://" + name + port, "hi"));
                CO_REQUIRE(r.has_value());
                auto b = co_await r->body.read_all();
                CO_REQUIRE(b.has_value());
                EXPECT_EQ(*b, "hi");
            });
        }
    }
}

// Each io_context gets its own connections. A context destroyed before the client takes its
// transfers down with it; the client goes on serving the others.
TEST_F(ClientTest, EachIoContextHasItsOwnConnections) {
    Gate gate;
    FakeUpstream up([&](const RecordedRequest& req, Exchange& ex) {
        if (req.target == "/hold") {
            ex.begin_chunked(200, {});
            gate.wait(1, ex);
            return;
        }
        ex.respond(200, "ok");
    });
    auto one = [&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(up.url("/")));
        CO_REQUIRE(r.has_value());
        auto b = co_await r->body.read_all();
        CO_REQUIRE(b.has_value());
        EXPECT_EQ(*b, "ok");
    };
    run(one);
    {
        net::io_context other;
        bool held = false;
        net::co_spawn(
            other,
            [&]() -> net::awaitable<void> {
                auto r = co_await client->send(post_to(up.url("/")));
                CO_REQUIRE(r.has_value());
                co_await r->body.read_all();
                auto h = co_await client->send(post_to(up.url("/hold")));
                CO_REQUIRE(h.has_value());
                held = true;
                co_await h->body.next();  // still waiting when `other` goes
            },
            net::detached);
        for (int i = 0; i < 500 && !held; ++i) other.run_one_for(10ms);
        EXPECT_TRUE(held);
        // `other` goes with a transfer still open.
    }
    gate.open(1);
    run(one);
    // Connection 2 belonged to `other` (and carried the held transfer); the first context's
    // pool still has connection 1.
    std::vector<int> used;
    for (const auto& q : up.requests()) used.push_back(q.connection);
    EXPECT_EQ(used, (std::vector<int>{1, 2, 2, 1}));
}

// A body is read on the io_context that sent its request: one read from elsewhere fails
// plainly, and the stream stays readable where it belongs (a reader parked on another
// context could be woken through that context after it was gone).
TEST_F(ClientTest, TheBodyIsReadWhereTheRequestWasSent) {
    FakeUpstream up([](const RecordedRequest&, Exchange& ex) { ex.respond(200, "ok"); });
    std::optional<Response> kept;
    run([&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(up.url("/")));
        CO_REQUIRE(r.has_value());
        kept.emplace(std::move(*r));
    });
    ASSERT_TRUE(kept);
    {
        net::io_context other;
        std::optional<std::expected<std::string, HttpError>> elsewhere;
        net::co_spawn(
            other, [&]() -> net::awaitable<void> { elsewhere = co_await kept->body.read_all(); },
            net::detached);
        other.run_for(10s);
        ASSERT_TRUE(elsewhere);
        ASSERT_FALSE(elsewhere->has_value());
        EXPECT_NE(
            error_chain(elsewhere->error()).find("must be read on the io_context that sent the request"),
            std::string::npos);
    }
    run([&]() -> net::awaitable<void> {
        auto b = co_await kept->body.read_all();
        CO_REQUIRE(b.has_value());
        EXPECT_EQ(*b, "ok");
        kept.reset();
    });
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(ClientTest, RefusedConnectionIsAConnectFailureWithoutCredentialsInTheText) {
    const std::string port = std::to_string(unused_port());
    struct Case {
        std::string url;
        std::string shown;
    };
    for (const Case& c :
         {Case{"http://127.0.0.1:" + port + "/v1/x", "http://127.0.0.1:" + port + "/v1/x"},
          Case{"http://user:s3cret@127.0.0.1:" + port + "/v1/x", "http://127.0.0.1:" + port + "/v1/x"}}) {
        SCOPED_TRACE(c.url);
        run([&]() -> net::awaitable<void> {
            auto r = co_await client->send(post_to(c.url));
            CO_REQUIRE(!r.has_value());
            const HttpError& e = r.error();
            EXPECT_TRUE(e.connect) << describe(e);
            EXPECT_FALSE(e.timeout || e.body || e.decode || e.request) << describe(e);
            EXPECT_EQ(e.message, "error sending request for url (" + c.shown + ")");
            CO_REQUIRE(e.causes.size() == 1u);
            EXPECT_NE(e.causes[0].find("127.0.0.1"), std::string::npos) << e.causes[0];
            EXPECT_EQ(error_chain(e).find("s3cret"), std::string::npos);
            EXPECT_EQ(e.debug().find("s3cret"), std::string::npos);
        });
    }
}

TEST_F(ClientTest, TotalTimeLimitCoversTheHeadAndTheBody) {
    client = make_client(short_timeout(1s));
    struct Case {
        const char* name;
        bool head_first;
    };
    for (Case c : {Case{"before the head", false}, Case{"mid-body", true}}) {
        SCOPED_TRACE(c.name);
        FakeUpstream up([&](const RecordedRequest&, Exchange& ex) {
            if (c.head_first) {
                ex.send_head(200, {}, 100);
                ex.write("0123456789");
            }
            ex.wait_for_peer_close(20s);
        });
        run([&]() -> net::awaitable<void> {
            auto r = co_await client->send(post_to(up.url("/slow")));
            if (!c.head_first) {
                CO_REQUIRE(!r.has_value());
                const HttpError& e = r.error();
                EXPECT_TRUE(e.timeout) << describe(e);
                EXPECT_FALSE(e.connect || e.body || e.request) << describe(e);
                EXPECT_EQ(e.message, "error sending request for url (" + up.url("/slow") + ")");
                co_return;
            }
            CO_REQUIRE(r.has_value());
            Collected got = co_await collect(r->body);
            CO_REQUIRE(got.error.has_value());
            EXPECT_EQ(got.bytes, "0123456789");
            EXPECT_TRUE(got.error->timeout) << describe(*got.error);
            EXPECT_TRUE(got.error->body) << describe(*got.error);
            EXPECT_FALSE(got.error->connect) << describe(*got.error);
            EXPECT_EQ(got.error->message, "error reading a body from connection");
        });
        EXPECT_TRUE(FakeUpstream::eventually([&] { return up.peer_closed() == 1; }));
    }
}

// A body read as a stream is bounded by the silence between its bytes, not by the total limit:
// one that keeps sending outlives the total, one that falls silent is cut.
TEST_F(ClientTest, IdleLimitReplacesTheTotalForAStream) {
    client = make_client(short_timeout(1s));
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;  // between the pieces of the body
        bool completes;
    };
    for (Case c : {Case{"steady", 300ms, true}, Case{"silent", 1600ms, false}}) {
        SCOPED_TRACE(c.name);
        FakeUpstream up([&](const RecordedRequest&, Exchange& ex) {
            ex.send_head(200, {}, 60);
            for (int i = 0; i < 6; ++i) {
                if (i > 0) ex.pause(c.gap);
                ex.write("0123456789");
            }
        });
        run([&]() -> net::awaitable<void> {
            auto r = co_await client->send(post_to(up.url("/stream")));
            CO_REQUIRE(r.has_value());
            r->body.set_idle_timeout(1s);
            Collected got = co_await collect(r->body);
            if (c.completes) {
                EXPECT_FALSE(got.error.has_value()) << describe(*got.error);
                EXPECT_EQ(got.bytes.size(), 60u);
                co_return;
            }
            CO_REQUIRE(got.error.has_value());
            EXPECT_EQ(got.bytes, "0123456789");
            EXPECT_TRUE(got.error->timeout) << describe(*got.error);
            EXPECT_TRUE(got.error->body) << describe(*got.error);
            EXPECT_NE(error_chain(*got.error).find("nothing arrived for 1 second"), std::string::npos)
                << error_chain(*got.error);
        });
    }
}

TEST_F(ClientTest, ZeroTimeLimitLetsNothingThrough) {
    client = make_client(short_timeout(0s));
    FakeUpstream up([](const RecordedRequest&, Exchange& ex) {
        ex.pause(300ms);
        ex.respond(200, "late");
    });
    run([&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(up.url("/")));
        CO_REQUIRE(!r.has_value());
        EXPECT_TRUE(r.error().timeout) << describe(r.error());
    });
}

TEST_F(ClientTest, BodyThatBreaksOffIsABodyError) {
    struct Case {
        const char* name;
        bool chunked;
        bool reset;
    };
    for (Case c : {Case{"close, content-length", false, false}, Case{"close, chunked", true, false},
                   Case{"reset, content-length", false, true}, Case{"reset, chunked", true, true}}) {
        SCOPED_TRACE(c.name);
        FakeUpstream up([&](const RecordedRequest&, Exchange& ex) {
            if (c.chunked) {
                ex.begin_chunked(200);
                ex.chunk("partial");
            } else {
                ex.send_head(200, {}, 1000);
                ex.write("partial");
            }
            ex.pause(200ms);  // let the bytes arrive before the connection goes
            c.reset ? ex.reset() : ex.close();
        });
        run([&]() -> net::awaitable<void> {
            auto r = co_await client->send(post_to(up.url("/")));
            CO_REQUIRE(r.has_value());
            Collected got = co_await collect(r->body);
            CO_REQUIRE(got.error.has_value());
            const HttpError& e = *got.error;
            EXPECT_TRUE(e.body) << describe(e);
            EXPECT_FALSE(e.timeout || e.connect || e.decode || e.request) << describe(e);
            EXPECT_EQ(e.message, "error reading a body from connection");
            EXPECT_EQ(e.causes.size(), 1u);
            if (!c.reset) {
                EXPECT_EQ(got.bytes, "partial");
            }
            // A body that failed keeps failing; it never turns into a normal end.
            auto again = co_await r->body.next();
            EXPECT_FALSE(again.has_value());
        });
    }
}

// A malformed chunk that arrives together with good ones: the good bytes reach the reader
// first, then the break; nothing that the upstream sent whole is lost.
TEST_F(ClientTest, BytesAheadOfAMalformedChunkArriveBeforeTheError) {
    Gate gate;
    FakeUpstream up([&](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200, {{"content-type", "text/event-stream"}});
        ex.chunk("first ");
        if (!gate.wait(1, ex)) return;  // the reader has the first chunk
        ex.write("6\r\nhello \r\n6\r\nworld!\r\nzz-not-a-size\r\n");
        ex.wait_for_peer_close(20s);
    });
    run([&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(up.url("/")));
        CO_REQUIRE(r.has_value());
        auto first = co_await r->body.next();
        CO_REQUIRE(first.has_value() && first->has_value());
        EXPECT_EQ(**first, "first ");
        gate.open(1);
        Collected got = co_await collect(r->body);
        EXPECT_EQ(got.bytes, "hello world!");
        CO_REQUIRE(got.error.has_value());
        EXPECT_TRUE(got.error->body) << describe(*got.error);
        EXPECT_EQ(got.error->message, "error reading a body from connection");
    });
    EXPECT_TRUE(FakeUpstream::eventually([&] { return up.peer_closed() == 1; }));
}

TEST_F(ClientTest, NoUsableAnswerBeforeTheHeadIsASendError) {
    struct Case {
        const char* name;
        std::function<void(Exchange&)> act;
        const char* cause;  // expected cause, when the text is stable enough to pin
    };
    const std::vector<Case> cases{
        {"close before the head", [](Exchange& ex) { ex.close(); }, "Empty reply from server"},
        {"reset before the head", [](Exchange& ex) { ex.reset(); }, nullptr},
        {"garbage instead of HTTP",
         [](Exchange& ex) {
             ex.write("SSH-2.0-nope\r\n\r\n");
             ex.close();
         },
         nullptr},
        {"head cut off",
         [](Exchange& ex) {
             ex.write("HTTP/1.1 200 OK\r\ncontent-le");
             ex.close();
         },
         nullptr},
        // No request asks for an upgrade: a 101 is no answer, whatever follows it, and the
        // client does not wait for more (the fake holds the connection until it is closed).
        {"101 Switching Protocols",
         [](Exchange& ex) {
             ex.write(
                 "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n\r\n");
             ex.respond(200, "{}");
             ex.wait_for_peer_close(std::chrono::seconds(30));
         },
         "the upstream answered 101 Switching Protocols to a request that asked for no upgrade"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpstream up([&](const RecordedRequest&, Exchange& ex) { c.act(ex); });
        run([&]() -> net::awaitable<void> {
            auto r = co_await client->send(post_to(up.url("/x")));
            CO_REQUIRE(!r.has_value());
            const HttpError& e = r.error();
            EXPECT_EQ(e.message, "error sending request for url (" + up.url("/x") + ")");
            EXPECT_FALSE(e.connect || e.timeout || e.body || e.decode || e.request) << describe(e);
            CO_REQUIRE(e.causes.size() == 1u);
            if (c.cause) {
                EXPECT_EQ(e.causes[0], c.cause);
            }
        });
    }
}

// An answer read whole is bounded: over the limit it is refused, and its connection closed,
// as soon as the client can tell (the announced length, else the bytes read so far).
TEST_F(ClientTest, AnswerOverTheLimitIsRefusedAndItsConnectionClosed) {
    constexpr std::size_t kLimit = 1000;
    ClientSettings settings;
    settings.max_answer_bytes = kLimit;
    auto limited = make_client(settings);
    const std::string at_limit(kLimit, 'a');
    const std::string over_limit(kLimit + 1, 'b');
    auto chunked = [](const std::string& body) {
        std::string out = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
        for (std::size_t i = 0; i < body.size(); i += 300) {
            const std::string part = body.substr(i, 300);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::function<void(Exchange&)> act;
        const std::string* whole;  // the body expected back; null: refused
        bool closed_by_client = false;
    };
    const std::vector<Case> cases{
        {"announced length at the limit", [&](Exchange& ex) { ex.respond(200, at_limit); }, &at_limit},
        {"chunked, at the limit", [&](Exchange& ex) { ex.write(chunked(at_limit)); }, &at_limit},
        // Refused on the head alone: the body is never sent, the fake waits for the close.
        {"announced length over the limit",
         [&](Exchange& ex) {
             ex.send_head(200, {}, over_limit.size());
             ex.wait_for_peer_close(std::chrono::seconds(30));
         },
         nullptr, true},
        {"chunked, over the limit in several reads",
         [&](Exchange& ex) {
             ex.begin_chunked(200);
             for (std::size_t i = 0; i < over_limit.size(); i += 300) {
                 if (!ex.chunk(over_limit.substr(i, 300)) || !ex.pause(std::chrono::milliseconds(5))) return;
             }
             ex.end_chunked();
         },
         nullptr, true},
        // Whole and finished in the first read, before read_all is even called (its connection
        // may then serve another request).
        {"chunked, over the limit with the head", [&](Exchange& ex) { ex.write(chunked(over_limit)); },
         nullptr},
        {"until the close, over the limit",
         [&](Exchange& ex) {
             ex.send_head(200, {{"connection", "close"}});
             ex.write(over_limit);
             ex.close();
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpstream up([&](const RecordedRequest&, Exchange& ex) { c.act(ex); });
        run([&]() -> net::awaitable<void> {
            auto r = co_await limited->send(post_to(up.url("/")));
            CO_REQUIRE(r.has_value());
            auto body = co_await r->body.read_all();
            if (c.whole) {
                CO_REQUIRE(body.has_value());
                EXPECT_EQ(*body, *c.whole);
                co_return;
            }
            CO_REQUIRE(!body.has_value());
            EXPECT_EQ(body.error().message, "answer larger than 1000 bytes");
            EXPECT_TRUE(body.error().body);
            EXPECT_FALSE(body.error().timeout);
            // The stream stays failed.
            auto again = co_await r->body.read_all();
            EXPECT_FALSE(again.has_value());
        });
        if (c.closed_by_client) {
            EXPECT_TRUE(FakeUpstream::eventually([&] { return up.peer_closed() == 1; }));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Requests that must not be sent

TEST_F(ClientTest, UnusableUrlIsARequestErrorAndNothingIsSent) {
    FakeUpstream up([](const RecordedRequest&, Exchange& ex) { ex.respond(200, "{}"); });
    const std::string port = std::to_string(up.port());
    const std::vector<std::string> urls{
        "",
        "not a url",
        "127.0.0.1:" + port + "/v1",        // no scheme
        "ftp://127.0.0.1:" + port + "/v1",  // not HTTP
        "file:///etc/passwd",
        "http://127.0.0.1:99999/v1",          // port out of range
        "http://127.0.0 .1:" + port + "/v1",  // space in the host
        "http://user:s3cret@exa mple.com/v1",
        std::string("http://127.0.0.1:") + port + "/v1\r\nx-evil: 1",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        run([&]() -> net::awaitable<void> {
            auto r = co_await client->send(post_to(url));
            EXPECT_TRUE(t_io_thread);
            CO_REQUIRE(!r.has_value());
            EXPECT_TRUE(r.error().request) << describe(r.error());
            EXPECT_FALSE(r.error().connect || r.error().timeout) << describe(r.error());
            EXPECT_FALSE(r.error().causes.empty());
            EXPECT_EQ(error_chain(r.error()).find("s3cret"), std::string::npos);
        });
    }
    EXPECT_EQ(up.accepted(), 0);
}

TEST_F(ClientTest, HeaderInjectionIsRefusedAndNothingIsSent) {
    FakeUpstream up([](const RecordedRequest&, Exchange& ex) { ex.respond(200, "{}"); });
    const std::vector<Header> bad{
        {"authorization", "Bearer s3cret\r\nx-evil: 1"},
        {"authorization", "Bearer s3cret\nx-evil: 1"},
        {"authorization", "Bearer s3cret\r"},
        {"authorization", std::string("Bearer s3cret\0x", 15)},
        {"user-agent", "tm\x01"},
        {"user-agent", "tm\x7f"},
        {"x-a\r\nx-evil", "1"},
        {"x a", "1"},
        {"x-a:", "1"},
        {"", "1"},
    };
    for (const auto& h : bad) {
        SCOPED_TRACE(h.name);
        run([&]() -> net::awaitable<void> {
            std::vector<Header> headers{{"x-ok", "fine"}, h};
            auto r = co_await client->send(post_to(up.url("/"), "{}", headers));
            CO_REQUIRE(!r.has_value());
            EXPECT_TRUE(r.error().request) << describe(r.error());
            EXPECT_EQ(r.error().debug().find("s3cret"), std::string::npos) << describe(r.error());
        });
    }
    EXPECT_EQ(up.accepted(), 0);
}

// An upstream may answer before it has read the whole request: the answer is the caller's,
// whether or not the rest of the request body was still on its way.
TEST_F(ClientTest, AnswerBeforeTheWholeRequestWasSent) {
    LoopbackListener listener(4);
    ASSERT_TRUE(listener.ok);
    std::thread server([lfd = listener.fd] {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // A success answered at once, while the rest of the body is still on its way.
        const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nno";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        std::size_t body = head.size() - (head.find("\r\n\r\n") + 4);
        while (body < (8u << 20)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            body += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    run([&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(listener.url(), std::string(8u << 20, 'x')));
        CO_REQUIRE(r.has_value());
        EXPECT_EQ(r->head.status, 200u);
        auto b = co_await r->body.read_all();
        CO_REQUIRE(b.has_value());
        EXPECT_EQ(*b, "no");
    });
    server.join();
}

// ---------------------------------------------------------------------------------------------
// Cancellation and early release

TEST_F(ClientTest, CancelledSendClosesTheConnectionAndLeavesTheClientUsable) {
    std::atomic<int> calls{0};
    FakeUpstream up([&](const RecordedRequest&, Exchange& ex) {
        if (calls++ == 0)
            ex.wait_for_peer_close(20s);  // stall before the head
        else
            ex.respond(200, "second");
    });
    run([&]() -> net::awaitable<void> {
        net::steady_timer timer(co_await net::this_coro::executor, 200ms);
        auto first = co_await (client->send(post_to(up.url("/"))) || timer.async_wait(net::use_awaitable));
        EXPECT_TRUE(t_io_thread);
        EXPECT_EQ(first.index(), 1u);  // the timer won; the send was cancelled
        auto r = co_await client->send(post_to(up.url("/")));
        CO_REQUIRE(r.has_value());
        auto b = co_await r->body.read_all();
        CO_REQUIRE(b.has_value());
        EXPECT_EQ(*b, "second");
    });
    EXPECT_TRUE(FakeUpstream::eventually([&] { return up.peer_closed() >= 1; }));
    EXPECT_EQ(up.accepted(), 2);  // the stalled connection was closed, not pooled
}

// A transfer given up while its connection is still being set up closes that socket.
// Whatever gets the same descriptor number next (here the next request's connection) must
// not be disturbed by the client's leftovers.
TEST_F(ClientTest, GivingUpWhileConnectingLeavesOtherConnectionsAlone) {
    // A listener whose backlog is full: a new connection attempt waits there unanswered.
    LoopbackListener listener(0);
    ASSERT_TRUE(listener.ok);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<const sockaddr*>(&listener.addr), sizeof listener.addr);
        fillers.push_back(f);
    }
    const std::string stuck = listener.url();
    FakeUpstream up([](const RecordedRequest& req, Exchange& ex) { ex.respond(200, req.body); });
    run([&]() -> net::awaitable<void> {
        for (int round = 0; round < 3; ++round) {
            net::steady_timer timer(co_await net::this_coro::executor, 100ms);
            auto first = co_await (client->send(post_to(stuck)) || timer.async_wait(net::use_awaitable));
            if (first.index() == 0) continue;  // the attempt ended by itself; nothing was given up
            auto r = co_await client->send(post_to(up.url("/"), "round " + std::to_string(round)));
            CO_REQUIRE(r.has_value());
            auto b = co_await r->body.read_all();
            CO_REQUIRE(b.has_value());
            EXPECT_EQ(*b, "round " + std::to_string(round));
        }
    });
    for (int f : fillers) ::close(f);
}

// The coroutine's own cancellation reaches whichever operation it waits on; the operation ends
// with "request cancelled" and the upstream connection is closed.
TEST_F(ClientTest, CoroutineCancellationEndsEachKindOfOperation) {
    enum class Stage { Send, Next, ReadAll };
    for (Stage stage : {Stage::Send, Stage::Next, Stage::ReadAll}) {
        SCOPED_TRACE(static_cast<int>(stage));
        FakeUpstream up([&](const RecordedRequest&, Exchange& ex) {
            if (stage != Stage::Send) {
                ex.begin_chunked(200);
                ex.chunk("first");
            }
            ex.wait_for_peer_close(20s);
        });
        net::cancellation_signal signal;
        std::optional<HttpError> seen;
        auto task = [&]() -> net::awaitable<void> {
            auto r = co_await client->send(post_to(up.url("/")));
            if (stage == Stage::Send) {
                if (!r) seen = r.error();
                co_return;
            }
            CO_REQUIRE(r.has_value());
            auto first = co_await r->body.next();
            CO_REQUIRE(first.has_value() && first->has_value());
            EXPECT_EQ(**first, "first");
            if (stage == Stage::Next) {
                auto n = co_await r->body.next();
                if (!n) seen = n.error();
            } else {
                auto a = co_await r->body.read_all();
                if (!a) seen = a.error();
            }
        };
        std::exception_ptr failure;
        net::co_spawn(ioc, task(),
                      net::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { failure = e; }));
        net::steady_timer timer(ioc, 300ms);
        timer.async_wait([&](boost::system::error_code) { signal.emit(net::cancellation_type::terminal); });
        run_io();
        EXPECT_FALSE(failure);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->message, "request cancelled");
        EXPECT_FALSE(seen->connect || seen->timeout || seen->body || seen->request);
        EXPECT_TRUE(FakeUpstream::eventually([&] { return up.peer_closed() == 1; }));
    }
}

TEST_F(ClientTest, CancelledNextViaOperatorLeavesTheStreamEnded) {
    FakeUpstream up([](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200);
        ex.chunk("first");
        ex.wait_for_peer_close(20s);
    });
    run([&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(up.url("/")));
        CO_REQUIRE(r.has_value());
        auto first = co_await r->body.next();
        CO_REQUIRE(first.has_value() && first->has_value());
        net::steady_timer timer(co_await net::this_coro::executor, 200ms);
        auto raced = co_await (r->body.next() || timer.async_wait(net::use_awaitable));
        EXPECT_EQ(raced.index(), 1u);
        auto after = co_await r->body.next();
        CO_REQUIRE(!after.has_value());
        EXPECT_EQ(after.error().message, "request cancelled");
    });
    EXPECT_TRUE(FakeUpstream::eventually([&] { return up.peer_closed() == 1; }));
}

TEST_F(ClientTest, DroppingTheBodyMidStreamReleasesTheConnection) {
    std::atomic<int> calls{0};
    FakeUpstream up([&](const RecordedRequest&, Exchange& ex) {
        if (calls++ == 0) {
            ex.begin_chunked(200);
            ex.chunk("first");
            ex.wait_for_peer_close(20s);
        } else {
            ex.respond(200, "ok");
        }
    });
    run([&]() -> net::awaitable<void> {
        {
            auto r = co_await client->send(post_to(up.url("/")));
            CO_REQUIRE(r.has_value());
            auto first = co_await r->body.next();
            CO_REQUIRE(first.has_value() && first->has_value());
        }  // the Response goes out of scope mid-body
        co_await sleep_for(50ms);
        auto r2 = co_await client->send(post_to(up.url("/")));
        CO_REQUIRE(r2.has_value());
        auto b = co_await r2->body.read_all();
        CO_REQUIRE(b.has_value());
        EXPECT_EQ(*b, "ok");
    });
    EXPECT_TRUE(FakeUpstream::eventually([&] { return up.peer_closed() >= 1; }));
    EXPECT_EQ(up.accepted(), 2);
}

TEST_F(ClientTest, DestroyingTheClientFailsWhatIsOutstanding) {
    Gate gate;
    FakeUpstream up([&](const RecordedRequest& req, Exchange& ex) {
        if (req.target == "/stream") {
            ex.begin_chunked(200);
            ex.chunk("first");
        }
        ex.wait_for_peer_close(20s);
    });
    std::optional<HttpError> pending_send;
    std::optional<HttpError> stream_after;
    HttpClient* raw = client.get();
    // Holds a body while the client goes away, then reads it.
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
            auto r = co_await raw->send(post_to(up.url("/stream")));
            CO_REQUIRE(r.has_value());
            auto first = co_await r->body.next();
            CO_REQUIRE(first.has_value());
            gate.open(1);
            co_await sleep_for(400ms);
            auto n = co_await r->body.next();
            if (!n) stream_after = n.error();
        },
        net::detached);
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
            auto r = co_await raw->send(post_to(up.url("/stalled")));
            if (!r) pending_send = r.error();
        },
        net::detached);
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
            while (gate.value.load() < 1) co_await sleep_for(10ms);
            co_await sleep_for(100ms);
            client.reset();
        },
        net::detached);
    run_io();

    ASSERT_TRUE(pending_send.has_value());
    EXPECT_EQ(pending_send->message, "error sending request for url (" + up.url("/stalled") + ")");
    ASSERT_TRUE(stream_after.has_value());
    EXPECT_TRUE(stream_after->body) << describe(*stream_after);
    EXPECT_TRUE(FakeUpstream::eventually([&] { return up.peer_closed() == 2; }));
}

// ---------------------------------------------------------------------------------------------
// Back-pressure and load

// An upstream that writes 50 MB as fast as it can to a reader that reads nothing for a while:
// the client pauses the transfer instead of buffering, then delivers every byte in order.
TEST_F(ClientTest, SlowReaderPausesTheTransferAndLosesNothing) {
    constexpr std::size_t total = 50u << 20;
    auto byte_at = [](std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); };
    FakeUpstream up([&](const RecordedRequest&, Exchange& ex) {
        ex.send_head(200, {}, total);
        std::string piece(256 * 1024, '\0');
        for (std::size_t off = 0; off < total; off += piece.size()) {
            for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = byte_at(off + j);
            if (!ex.write(piece)) return;
        }
    });
    constexpr std::size_t bound = kBodyBufferLimit + 64 * 1024;
    run([&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(up.url("/big")));
        CO_REQUIRE(r.has_value());
        co_await sleep_for(1000ms);
        auto idle = r->body.buffer_stats();
        EXPECT_TRUE(idle.paused);
        EXPECT_LE(idle.buffered, bound);
        EXPECT_LE(idle.received, bound);  // nothing is read ahead; the socket holds the rest

        std::size_t seen = 0;
        bool intact = true;
        for (;;) {
            auto c = co_await r->body.next();
            CO_REQUIRE(c.has_value());
            if (!*c) break;
            for (char ch : **c) intact = intact && ch == byte_at(seen++);
        }
        EXPECT_EQ(seen, total);
        EXPECT_TRUE(intact);
        auto end = r->body.buffer_stats();
        EXPECT_EQ(end.received, total);
        EXPECT_LE(end.peak_buffered, bound);
    });
}

TEST_F(ClientTest, ManyConcurrentRequestsFromSeveralCoroutines) {
    FakeUpstream up([](const RecordedRequest& req, Exchange& ex) {
        ex.respond(200, "echo:" + req.body, {{"x-target", req.target}});
    });
    constexpr int n = 200;
    std::atomic<int> ok{0};
    std::atomic<int> finished{0};
    std::mutex mu;
    std::vector<std::string> problems;
    for (int i = 0; i < n; ++i) {
        net::co_spawn(
            ioc,
            [&, i]() -> net::awaitable<void> {
                const std::string id = std::to_string(i);
                auto r = co_await client->send(post_to(up.url("/r/" + id), "{\"id\":" + id + "}"));
                bool good = t_io_thread && r.has_value();
                if (good) {
                    bool header_ok = false;
                    for (const auto& h : r->head.headers)
                        if (h.name == "x-target") header_ok = h.value == "/r/" + id;
                    auto b = co_await r->body.read_all();
                    good = header_ok && t_io_thread && b.has_value() && *b == "echo:{\"id\":" + id + "}";
                }
                if (good) {
                    ++ok;
                } else {
                    std::lock_guard lk(mu);
                    problems.push_back(id + (r ? "" : ": " + r.error().debug()));
                }
                ++finished;
            },
            net::detached);
    }
    run_io(2);
    EXPECT_EQ(finished.load(), n);
    EXPECT_EQ(ok.load(), n);
    for (const auto& p : problems) ADD_FAILURE() << p;
    EXPECT_EQ(up.request_count(), static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------------------------
// Misuse

TEST_F(ClientTest, MovedFromStreamAndSecondReaderGetErrors) {
    FakeUpstream up([](const RecordedRequest&, Exchange& ex) {
        ex.begin_chunked(200);
        ex.chunk("x");
        ex.wait_for_peer_close(20s);
    });
    run([&]() -> net::awaitable<void> {
        auto r = co_await client->send(post_to(up.url("/")));
        CO_REQUIRE(r.has_value());
        BodyStream moved = std::move(r->body);
        auto gone = co_await r->body.next();
        EXPECT_FALSE(gone.has_value());
        auto first = co_await moved.next();
        CO_REQUIRE(first.has_value() && first->has_value());

        // Two readers at once: the second is refused instead of stealing the first's bytes.
        net::cancellation_signal signal;
        std::optional<HttpError> waiting_result;
        net::co_spawn(
            co_await net::this_coro::executor,
            [&]() -> net::awaitable<void> {
                auto w = co_await moved.next();
                if (!w) waiting_result = w.error();
            },
            net::bind_cancellation_slot(signal.slot(), net::detached));
        co_await sleep_for(50ms);  // the first reader is waiting now
        auto second = co_await moved.next();
        CO_REQUIRE(!second.has_value());
        EXPECT_TRUE(second.error().body) << describe(second.error());
        signal.emit(net::cancellation_type::terminal);
        co_await sleep_for(50ms);
        CO_REQUIRE(waiting_result.has_value());
        EXPECT_EQ(waiting_result->message, "request cancelled");
    });
}

TEST(ClientCreate, NegativeTimeLimitsAndANoAnswerLimitAreRefused) {
    ClientSettings negative;
    negative.connect_timeout = std::chrono::seconds(-1);
    ClientSettings no_answer;
    no_answer.max_answer_bytes = 0;
    for (const ClientSettings& s : {negative, no_answer}) {
        auto c = HttpClient::create(s);
        ASSERT_FALSE(c.has_value());
        EXPECT_FALSE(c.error().empty());
    }
}

}  // namespace
