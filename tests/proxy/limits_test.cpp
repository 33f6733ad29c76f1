// Resource limits through the real accept loop and pump: idle connections
// closed while an active one survives, and accepting paused at the
// connection limit and resumed when a connection ends.
#include <gtest/gtest.h>
#include <future>
#include <sys/socket.h>

#include "harness.hpp"
#include "metrics/limit_metrics.hpp"
#include "proxy/idle.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;
using namespace std::chrono_literals;

struct Pair {
    Fd client, server;
};

// A non-TLS connection through `proxy` to the default upstream, "hello\n" through.
Pair open_pair(const InProcessProxy& proxy, const Fd& upstream) {
    Pair p;
    p.client = connect_loopback(proxy.port());
    send_all(p.client.get(), "hello\n");
    p.server = accept_within(upstream.get(), Clock::now() + kWait);
    if (p.server && read_some_bytes(p.server.get(), 6, Clock::now() + kWait).text() != "hello\n") p.server = Fd();
    return p;
}

bool echoes(Pair& p, std::string_view text) {
    send_all(p.client.get(), text);
    if (read_some_bytes(p.server.get(), text.size(), Clock::now() + kWait).text() != text) return false;
    send_all(p.server.get(), text);
    return read_some_bytes(p.client.get(), text.size(), Clock::now() + kWait).text() == text;
}

class LimitsTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "captured log:\n%s", logs.all().c_str());
    }
    LogCapture logs;
};

TEST_F(LimitsTest, IdleAndHalfClosedIdleConnectionsCloseWhileAnActiveOneSurvives) {
    std::uint16_t up_port = 0;
    Fd upstream = listen_loopback(up_port);
    const auto idle_before = load(limit_metrics().idle_timeouts);
    InProcessProxy proxy({}, loopback(up_port), 2, ConnectionLimits{.idle_timeout = 1s});

    Pair idle = open_pair(proxy, upstream);
    Pair half = open_pair(proxy, upstream);
    Pair active = open_pair(proxy, upstream);
    ASSERT_TRUE(idle.server && half.server && active.server);
    const auto opened = Clock::now();
    // Half-closed: the client's end of stream reaches the upstream, the
    // other direction stays open.
    ::shutdown(half.client.get(), SHUT_WR);
    ASSERT_TRUE(read_to_end(half.server.get(), Clock::now() + kWait).eof);

    // Keep `active` busy while waiting for the other two to be closed.
    bool idle_closed = false, half_closed = false;
    const auto deadline = Clock::now() + kWait;
    while (!(idle_closed && half_closed) && Clock::now() < deadline) {
        ASSERT_TRUE(echoes(active, "x"));
        if (!idle_closed) idle_closed = read_some_bytes(idle.client.get(), 1, Clock::now() + 150ms).eof;
        if (!half_closed) half_closed = read_some_bytes(half.client.get(), 1, Clock::now() + 150ms).eof;
    }
    EXPECT_TRUE(idle_closed);
    EXPECT_TRUE(half_closed);
    EXPECT_GE(Clock::now() - opened, 1s);
    EXPECT_TRUE(read_to_end(idle.server.get(), Clock::now() + kWait).eof);
    EXPECT_TRUE(echoes(active, "still here"));
    EXPECT_EQ(load(limit_metrics().idle_timeouts) - idle_before, 2u);
    const std::string line = logs.wait_for("closing idle connection");
    EXPECT_NE(line.find("DEBUG vellumgate::proxy: closing idle connection peer=127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find(" upstream=" + loopback(up_port) + " idle_secs=1"), std::string::npos) << line;
    EXPECT_EQ(logs.matching("connection interrupted").size(), 0u);
}

TEST_F(LimitsTest, AcceptingPausesAtTheLimitAndResumesWhenAConnectionEnds) {
    std::uint16_t up_port = 0;
    Fd upstream = listen_loopback(up_port);
    const auto open_before = load(limit_metrics().open_connections);
    InProcessProxy proxy({}, loopback(up_port), 2, ConnectionLimits{.max_connections = 2});

    Pair first = open_pair(proxy, upstream);
    Pair second = open_pair(proxy, upstream);
    ASSERT_TRUE(first.server && second.server);
    EXPECT_EQ(load(limit_metrics().open_connections) - open_before, 2u);

    // The third and fourth wait in the kernel's backlog: connected, not served,
    // and the pause is logged once, not per connection.
    Fd third = connect_loopback(proxy.port());
    send_all(third.get(), "hello\n");
    Fd fourth = connect_loopback(proxy.port());
    const std::string paused = logs.wait_for("connection limit reached, pausing accepts");
    EXPECT_NE(paused.find(" WARN vellumgate::proxy: connection limit reached, pausing accepts max_connections=2"),
              std::string::npos)
        << paused;
    EXPECT_FALSE(accept_within(upstream.get(), Clock::now() + 300ms));
    EXPECT_EQ(logs.matching("connection limit reached").size(), 1u);

    first.client.reset();
    first.server.reset();
    Fd third_server = accept_within(upstream.get(), Clock::now() + kWait);
    ASSERT_TRUE(third_server);
    EXPECT_EQ(read_some_bytes(third_server.get(), 6, Clock::now() + kWait).text(), "hello\n");
    const std::string resumed = logs.wait_for("accepting connections again");
    EXPECT_NE(resumed.find(" INFO vellumgate::proxy: accepting connections again"), std::string::npos) << resumed;
    EXPECT_TRUE(eventually([&] { return load(limit_metrics().open_connections) - open_before == 2; }));
}

// Every worker accepts on the listener: a burst of clients against a limit
// of 5 gets exactly 5 served, whichever workers took them, and each
// connection that ends lets exactly one more in.
TEST_F(LimitsTest, TheLimitIsExactAcrossWorkers) {
    std::uint16_t up_port = 0;
    Fd upstream = listen_loopback(up_port);
    const auto open_before = load(limit_metrics().open_connections);
    InProcessProxy proxy({}, loopback(up_port), 4, ConnectionLimits{.max_connections = 5});
    std::vector<Fd> clients;
    for (int i = 0; i < 24; ++i) {
        clients.push_back(connect_loopback(proxy.port()));
        send_all(clients.back().get(), "hello\n");
    }
    std::vector<Fd> served;
    for (int i = 0; i < 5; ++i) {
        served.push_back(accept_within(upstream.get(), Clock::now() + kWait));
        ASSERT_TRUE(served.back()) << i;
    }
    EXPECT_FALSE(accept_within(upstream.get(), Clock::now() + 300ms));
    EXPECT_EQ(proxy.open_connections(), 5u);
    EXPECT_EQ(load(limit_metrics().open_connections) - open_before, 5u);
    // Two connections end (reset from the upstream side): two more are
    // served, and no third.
    for (int i = 0; i < 2; ++i) reset_close(served[i]);
    // (Kept open: closing a socket with unread bytes resets it, which
    // would end its connection too.)
    for (int i = 0; i < 2; ++i) {
        served.push_back(accept_within(upstream.get(), Clock::now() + kWait));
        EXPECT_TRUE(served.back()) << i;
    }
    EXPECT_FALSE(accept_within(upstream.get(), Clock::now() + 300ms));
    EXPECT_EQ(proxy.open_connections(), 5u);
}

// Runs `fn` on `loop` and returns its result.
template <class Fn>
auto on_loop(asio::io_context& loop, Fn fn) {
    // The promise is the handler's: it may still be settling when get() returns.
    auto result = std::make_shared<std::promise<std::invoke_result_t<Fn>>>();
    auto value = result->get_future();
    asio::post(loop, [result, fn = std::move(fn)]() mutable { result->set_value(fn()); });
    return value.get();
}

// Each worker accepts its own clients and serves them on its own loop, with
// no hand-off: while one worker's loop is held busy, the other still takes
// every new client and pumps its bytes, whichever of the two is the busy one.
TEST_F(LimitsTest, EachWorkerAcceptsAndServesOnItsOwnLoop) {
    std::uint16_t up_port = 0;
    Fd upstream = listen_loopback(up_port);
    InProcessProxy proxy({}, loopback(up_port), 2, ConnectionLimits{.idle_timeout = std::chrono::seconds(60)});
    Runtime& runtime = proxy.runtime();
    std::vector<Pair> open;
    for (std::size_t busy = 0; busy < 2; ++busy) {
        asio::io_context& free_loop = runtime.worker(1 - busy);
        const std::size_t before = on_loop(free_loop, [&] { return idle_watch_count(free_loop); });
        auto blocked = std::make_shared<std::promise<void>>();
        std::future<void> holding = blocked->get_future();
        std::promise<void> release;
        asio::post(runtime.worker(busy), [blocked, released = release.get_future()] {
            blocked->set_value();
            released.wait();
        });
        holding.wait();
        for (int i = 0; i < 3; ++i) {
            open.push_back(open_pair(proxy, upstream));
            ASSERT_TRUE(open.back().server) << busy << " " << i;
            EXPECT_TRUE(echoes(open.back(), "moving\n")) << busy << " " << i;
        }
        EXPECT_EQ(on_loop(free_loop, [&] { return idle_watch_count(free_loop); }), before + 3) << busy;
        release.set_value();
    }
    EXPECT_EQ(proxy.open_connections(), 6u);
}

// Closing the listeners (a drain) refuses new clients at once on every
// worker, while connections already open keep moving bytes.
TEST_F(LimitsTest, ClosingTheListenersRefusesNewClientsAndKeepsOpenOnes) {
    std::uint16_t up_port = 0;
    Fd upstream = listen_loopback(up_port);
    InProcessProxy proxy({}, loopback(up_port), 2);
    Pair open = open_pair(proxy, upstream);
    ASSERT_TRUE(open.server);
    proxy.close_listeners();
    for (int i = 0; i < 8; ++i) EXPECT_THROW(connect_loopback(proxy.port()), std::runtime_error) << i;
    EXPECT_TRUE(echoes(open, "still here\n"));
}

// With clients queued in the backlog, each connection that ends lets one in
// and the limit is reached again: one pause, one WARN, and its INFO only
// once the open count falls a tenth below the limit.
TEST_F(LimitsTest, APauseFedByTheBacklogIsLoggedOnce) {
    std::uint16_t up_port = 0;
    Fd upstream = listen_loopback(up_port);
    InProcessProxy proxy({}, loopback(up_port), 2, ConnectionLimits{.max_connections = 20});
    std::vector<Pair> open;
    for (int i = 0; i < 20; ++i) {
        open.push_back(open_pair(proxy, upstream));
        ASSERT_TRUE(open.back().server);
    }
    std::vector<Fd> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(connect_loopback(proxy.port()));
        send_all(queued.back().get(), "queued\n");
    }
    logs.wait_for("connection limit reached, pausing accepts");

    // Three connections end one by one; each time a queued one takes its place.
    std::vector<Fd> admitted;
    for (int i = 0; i < 3; ++i) {
        open[static_cast<std::size_t>(i)] = Pair{};
        admitted.push_back(accept_within(upstream.get(), Clock::now() + kWait));
        ASSERT_TRUE(admitted.back());
    }
    EXPECT_FALSE(accept_within(upstream.get(), Clock::now() + 300ms));
    EXPECT_EQ(logs.matching("connection limit reached").size(), 1u);
    EXPECT_EQ(logs.matching("accepting connections again").size(), 0u);

    // Down to 18 of 20: the pause is over.
    open[3] = Pair{};
    open[4] = Pair{};
    const std::string resumed = logs.wait_for("accepting connections again");
    EXPECT_NE(resumed.find(" INFO vellumgate::proxy: accepting connections again open_connections=18 max_connections=20"),
              std::string::npos)
        << resumed;
    EXPECT_EQ(logs.matching("connection limit reached").size(), 1u);
}

}  // namespace
}  // namespace vellumgate
