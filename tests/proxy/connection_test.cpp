// Connection handling through the real accept loop and connection tasks over
// loopback: what each path forwards, refuses, counts and logs.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"
#include "support/tcp_upstream.hpp"
#include "proxy/pipe_pool.hpp"
#include "support/tls_bytes.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;

GlobalSnapshot expected(std::initializer_list<std::pair<std::uint64_t GlobalSnapshot::*, std::uint64_t>> moved) {
    GlobalSnapshot s{};
    for (auto [field, n] : moved) s.*field = n;
    return s;
}

// A non-TLS connection through `proxy` to the default upstream listening on
// `upstream`, with "hello\n" already through: both ends, or none on failure.
struct ForwardedPair {
    Fd client, server;
};
ForwardedPair open_forwarded(const InProcessProxy& proxy, TcpUpstream& upstream) {
    ForwardedPair p;
    p.client = connect_loopback(proxy.port());
    send_all(p.client.get(), "hello\n");
    p.server = upstream.accept(Clock::now() + kWait);
    if (p.server && read_some_bytes(p.server.get(), 6, Clock::now() + kWait).text() != "hello\n") p.server = Fd();
    return p;
}

// Sends `bytes` on another thread, then half-closes if asked; a failed send
// just stops it (the reading side's checks report what went missing).
std::thread send_behind(int fd, std::string bytes, bool then_shutdown) {
    return std::thread([fd, bytes = std::move(bytes), then_shutdown] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
        if (then_shutdown) ::shutdown(fd, SHUT_WR);
    });
}

class ConnectionTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "captured log:\n%s", logs.all().c_str());
    }
    LogCapture logs;
};

// How the pump moves forwarded bytes: spliced through a pipe or copied, and
// the most bytes per direction in flight.
struct PumpMode {
    const char* name;
    std::size_t buffer_bytes;
    bool splice;
    std::size_t pipe_bytes;  // 0: the kernel's default pipe size
};

// The forwarding tests run over each mode.
class ForwardingTest : public ConnectionTest, public ::testing::WithParamInterface<PumpMode> {
protected:
    // A proxy whose pumps run in this test's mode.
    static InProcessProxy start_proxy(std::vector<Route> routes, std::optional<std::string> default_upstream,
                                      std::size_t workers = 2) {
        return InProcessProxy(std::move(routes), std::move(default_upstream), workers, {},
                              {.buffer_bytes = GetParam().buffer_bytes,
                               .pipe_bytes = GetParam().pipe_bytes ? GetParam().pipe_bytes : default_pipe_bytes(),
                               .splice = GetParam().splice});
    }
    std::size_t buffer_bytes() const { return GetParam().buffer_bytes; }
};

INSTANTIATE_TEST_SUITE_P(Modes, ForwardingTest,
                         ::testing::Values(PumpMode{"copy", 8192, false, 0}, PumpMode{"splice", 8192, true, 8192},
                                           PumpMode{"copy_4k", 4096, false, 0},
                                           PumpMode{"splice_64k", 65536, true, 65536},
                                           PumpMode{"splice_kernel_pipe", 8192, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A non-TLS client with a default upstream: the upstream gets every byte the
// client sent, first byte first, then the rest of the stream both ways.
TEST_P(ForwardingTest, NonTlsGoesToDefaultUpstreamByteForByte) {
    TcpUpstream upstream(TcpUpstream::Mode::Manual);
    const std::uint16_t up_port = upstream.port();
    const auto before = GlobalSnapshot::take();
    InProcessProxy proxy = start_proxy({}, loopback(up_port));

    Fd client = connect_loopback(proxy.port());
    send_all(client.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    Fd server = upstream.accept(Clock::now() + kWait);
    ASSERT_TRUE(server);
    EXPECT_EQ(read_some_bytes(server.get(), 27, Clock::now() + kWait).text(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    send_all(client.get(), "more");
    EXPECT_EQ(read_some_bytes(server.get(), 4, Clock::now() + kWait).text(), "more");
    send_all(server.get(), "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(read_some_bytes(client.get(), 27, Clock::now() + kWait).text(), "HTTP/1.1 204 No Content\r\n\r\n");

    ASSERT_TRUE(eventually([&] { return GlobalSnapshot::take().since(before).default_bytes_out == 27; }));
    EXPECT_EQ(GlobalSnapshot::take().since(before),
              expected({{&GlobalSnapshot::connections, 1},
                        {&GlobalSnapshot::not_tls, 1},
                        {&GlobalSnapshot::default_forwards, 1},
                        {&GlobalSnapshot::default_bytes_in, 31},
                        {&GlobalSnapshot::default_bytes_out, 27}}));
    const std::string line = logs.wait_for("non-TLS connection, raw-forwarding to default upstream");
    EXPECT_NE(line.find("DEBUG vellumgate::proxy: non-TLS connection, raw-forwarding to default upstream peer=127.0.0.1:"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(" upstream=" + loopback(up_port)), std::string::npos) << line;
}

// Refusals send nothing and close; the counters and lines say why.
TEST_F(ConnectionTest, RefusesWithoutDefaultUpstream) {
    struct Case {
        const char* what;
        Bytes first_bytes;
        GlobalSnapshot moved;
        const char* debug_line;
        bool connection_ended_line;
    };
    const Case cases[] = {
        {"not TLS", bytes_of("hello there\n"),
         expected({{&GlobalSnapshot::connections, 1}, {&GlobalSnapshot::not_tls, 1}, {&GlobalSnapshot::rejected, 1}}),
         "connection ended: not a TLS ClientHello peer=127.0.0.1:", true},
        {"unmatched name", hello_with_name("nobody.example"),
         expected({{&GlobalSnapshot::connections, 1}, {&GlobalSnapshot::unmatched, 1}, {&GlobalSnapshot::rejected, 1}}),
         "no route matches, closing peer=127.0.0.1:", false},
        {"no name, no catch-all", openssl_client_hello({}),
         expected({{&GlobalSnapshot::connections, 1}, {&GlobalSnapshot::unmatched, 1}, {&GlobalSnapshot::rejected, 1}}),
         "no route matches, closing peer=127.0.0.1:", false},
    };
    InProcessProxy proxy({passthrough_route(1, SniMatcher::exact("a.example"), loopback(closed_port()))},
                         std::nullopt);
    for (const auto& c : cases) {
        const auto before = GlobalSnapshot::take();
        const auto lines_before = logs.lines().size();
        Fd client = connect_loopback(proxy.port());
        send_all(client.get(), c.first_bytes);
        auto r = read_to_end(client.get(), Clock::now() + kWait);
        EXPECT_TRUE(r.eof) << c.what;
        EXPECT_TRUE(r.bytes.empty()) << c.what;
        ASSERT_TRUE(eventually([&] { return GlobalSnapshot::take().since(before) == c.moved; }))
            << c.what << ": " << GlobalSnapshot::take().since(before);
        const std::string line = logs.wait_for(c.debug_line);
        EXPECT_NE(line.find("DEBUG vellumgate::proxy: "), std::string::npos) << c.what;
        auto all = logs.lines();
        std::size_t ended = 0;
        for (std::size_t i = lines_before; i < all.size(); ++i) ended += all[i].find("connection ended") != std::string::npos;
        EXPECT_EQ(ended, c.connection_ended_line ? 1u : 0u) << c.what;
    }
    EXPECT_NE(logs.wait_for("no route matches, closing").find(" sni=\"nobody.example\""), std::string::npos);
    EXPECT_EQ(logs.matching("sni=\"<none>\"").size(), 1u);
}

TEST_P(ForwardingTest, UnmatchedNameGoesToDefaultUpstream) {
    TcpUpstream upstream(TcpUpstream::Mode::Manual);
    const std::uint16_t up_port = upstream.port();
    InProcessProxy proxy =
        start_proxy({passthrough_route(1, SniMatcher::exact("a.example"), loopback(closed_port()))}, loopback(up_port));
    const auto before = GlobalSnapshot::take();
    const Bytes hello = hello_with_name("Other.Example");
    Fd client = connect_loopback(proxy.port());
    send_all(client.get(), hello);
    Fd server = upstream.accept(Clock::now() + kWait);
    ASSERT_TRUE(server);
    EXPECT_EQ(read_some_bytes(server.get(), hello.size(), Clock::now() + kWait).bytes, hello);
    EXPECT_EQ(GlobalSnapshot::take().since(before),
              expected({{&GlobalSnapshot::connections, 1},
                        {&GlobalSnapshot::unmatched, 1},
                        {&GlobalSnapshot::default_forwards, 1},
                        {&GlobalSnapshot::default_bytes_in, hello.size()}}));
    const std::string line = logs.wait_for("no route matches, raw-forwarding to default upstream");
    EXPECT_NE(line.find(" sni=\"other.example\" upstream=" + loopback(up_port)), std::string::npos) << line;
    EXPECT_EQ(load(proxy.route_metrics(0).connections), 0u);
}

// Passthrough: the upstream sees the ClientHello exactly as sent, and bytes
// sent after it in the same write follow in order.
TEST_P(ForwardingTest, PassthroughReplaysClientHelloUnchanged) {
    TcpUpstream upstream(TcpUpstream::Mode::Manual);
    const std::uint16_t up_port = upstream.port();
    InProcessProxy proxy =
        start_proxy({passthrough_route(4, SniMatcher::suffix(".pass.example"), loopback(up_port))}, std::nullopt);
    const auto before = GlobalSnapshot::take();
    ClientHelloOptions options;
    options.server_name = "App.Pass.Example";
    const Bytes sent = concat({openssl_client_hello(options), record({9, 9, 9}, 23)});
    Fd client = connect_loopback(proxy.port());
    send_all(client.get(), sent);
    Fd server = upstream.accept(Clock::now() + kWait);
    ASSERT_TRUE(server);
    EXPECT_EQ(read_some_bytes(server.get(), sent.size(), Clock::now() + kWait).bytes, sent);
    send_all(server.get(), "reply");
    EXPECT_EQ(read_some_bytes(client.get(), 5, Clock::now() + kWait).text(), "reply");

    const auto& m = proxy.route_metrics(0);
    ASSERT_TRUE(eventually([&] { return load(m.bytes_out) == 5; }));
    EXPECT_EQ(load(m.connections), 1u);
    EXPECT_EQ(load(m.bytes_in), sent.size());
    EXPECT_EQ(load(m.upstream_errors), 0u);
    EXPECT_EQ(GlobalSnapshot::take().since(before), expected({{&GlobalSnapshot::connections, 1}}));
    const std::string line = logs.wait_for("routed");
    EXPECT_NE(line.find("DEBUG vellumgate::proxy: routed peer=127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find(" sni=\"app.pass.example\" route=4"), std::string::npos) << line;
}

// An upstream that refuses: WARN, the right error counter, and the error
// chain in the DEBUG line.
TEST_F(ConnectionTest, UpstreamRefused) {
    const std::string dead = loopback(closed_port());
    InProcessProxy proxy({passthrough_route(2, SniMatcher::exact("a.example"), dead)}, dead);
    struct Case {
        const char* what;
        Bytes first_bytes;
        std::uint64_t global_upstream_errors;
        std::uint64_t route_upstream_errors;
    };
    const Case cases[] = {
        {"passthrough route", hello_with_name("a.example"), 0, 1},
        {"default upstream", bytes_of("plain text"), 1, 1},
    };
    for (const auto& c : cases) {
        const auto before = GlobalSnapshot::take();
        Fd client = connect_loopback(proxy.port());
        send_all(client.get(), c.first_bytes);
        auto r = read_to_end(client.get(), Clock::now() + kWait);
        EXPECT_TRUE(r.eof && r.bytes.empty()) << c.what;
        EXPECT_TRUE(eventually([&] {
            return GlobalSnapshot::take().since(before).upstream_errors == c.global_upstream_errors &&
                   load(proxy.route_metrics(0).upstream_errors) == c.route_upstream_errors;
        })) << c.what;
    }
    ASSERT_TRUE(eventually([&] { return logs.matching("connection ended: connect upstream").size() == 2; }));
    for (const auto& line : logs.matching("cannot reach upstream: ")) {
        EXPECT_NE(line.find(" WARN vellumgate::proxy: cannot reach upstream: Connection refused peer=127.0.0.1:"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(" upstream=" + dead), std::string::npos) << line;
    }
    EXPECT_EQ(logs.matching("cannot reach upstream: ").size(), 2u);
    for (const auto& line : logs.matching("connection ended: ")) {
        EXPECT_NE(line.find("connection ended: connect upstream " + dead + ": Connection refused peer="),
                  std::string::npos)
            << line;
    }
}

// Half-close in both orders: the side that ends first has its end passed on,
// and the other direction keeps flowing until it ends too.
TEST_P(ForwardingTest, HalfCloseEitherWay) {
    TcpUpstream upstream(TcpUpstream::Mode::Manual);
    const std::uint16_t up_port = upstream.port();
    InProcessProxy proxy = start_proxy({}, loopback(up_port));
    for (bool client_first : {true, false}) {
        auto [client, server] = open_forwarded(proxy, upstream);
        ASSERT_TRUE(server);
        Fd& first = client_first ? client : server;
        Fd& second = client_first ? server : client;
        ::shutdown(first.get(), SHUT_WR);
        auto ended = read_to_end(second.get(), Clock::now() + kWait);
        EXPECT_TRUE(ended.eof) << "client_first=" << client_first;
        EXPECT_TRUE(ended.bytes.empty());
        send_all(second.get(), "still flowing");
        EXPECT_EQ(read_some_bytes(first.get(), 13, Clock::now() + kWait).text(), "still flowing");
        ::shutdown(second.get(), SHUT_WR);
        EXPECT_TRUE(read_to_end(first.get(), Clock::now() + kWait).eof);
    }
    EXPECT_TRUE(logs.matching("interrupted").empty());
    EXPECT_TRUE(logs.matching("connection ended").empty());
}

// Bursts of whole buffers (the writes that hold back a partial segment for
// the next chunk) and of whole buffers plus a part arrive whole in both
// directions, with no more traffic from either peer, and are counted.
TEST_P(ForwardingTest, WholeChunkBurstsArriveWithoutMoreTraffic) {
    TcpUpstream upstream(TcpUpstream::Mode::Manual);
    const std::uint16_t up_port = upstream.port();
    InProcessProxy proxy = start_proxy({}, loopback(up_port));
    const auto before = GlobalSnapshot::take();
    auto [client, server] = open_forwarded(proxy, upstream);
    ASSERT_TRUE(server);
    const std::size_t b = buffer_bytes();
    std::uint64_t in = 6, out = 0;
    for (std::size_t size : {b, 3 * b, 8 * b + 100, b / 2 + 1}) {
        std::string burst(size, 'b');
        for (std::size_t i = 0; i < size; i += 4093) burst[i] = static_cast<char>('a' + i % 26);
        for (bool from_client : {true, false}) {
            Fd& sender = from_client ? client : server;
            Fd& receiver = from_client ? server : client;
            std::thread sending = send_behind(sender.get(), burst, false);
            const auto got = read_some_bytes(receiver.get(), size, Clock::now() + kWait);
            if (got.bytes.size() != size) ::shutdown(sender.get(), SHUT_RDWR);
            sending.join();
            EXPECT_TRUE(got.text() == burst) << "size=" << size << " from_client=" << from_client << " got "
                                             << got.bytes.size();
            (from_client ? in : out) += size;
        }
    }
    ASSERT_TRUE(eventually([&] { return GlobalSnapshot::take().since(before).default_bytes_out == out; }));
    EXPECT_EQ(GlobalSnapshot::take().since(before).default_bytes_in, in);
}

// A half-close right behind a burst larger than what the proxy holds in
// flight, each way: every byte arrives before the end, then the other
// direction still flows and ends.
TEST_P(ForwardingTest, HalfCloseBehindBytesInFlight) {
    TcpUpstream upstream(TcpUpstream::Mode::Manual);
    const std::uint16_t up_port = upstream.port();
    InProcessProxy proxy = start_proxy({}, loopback(up_port));
    const std::size_t size = 6 * buffer_bytes() + 1234;
    std::string burst(size, 'x');
    for (std::size_t i = 0; i < size; i += 1000) burst[i] = static_cast<char>('A' + i % 26);
    for (bool client_first : {true, false}) {
        auto [client, server] = open_forwarded(proxy, upstream);
        ASSERT_TRUE(server);
        Fd& first = client_first ? client : server;
        Fd& second = client_first ? server : client;
        std::thread sending = send_behind(first.get(), burst, true);
        auto got = read_to_end(second.get(), Clock::now() + kWait);
        if (!got.eof) ::shutdown(first.get(), SHUT_RDWR);
        sending.join();
        EXPECT_TRUE(got.eof) << "client_first=" << client_first;
        EXPECT_TRUE(got.text() == burst) << "client_first=" << client_first << " got " << got.bytes.size();
        send_all(second.get(), "back");
        EXPECT_EQ(read_some_bytes(first.get(), 4, Clock::now() + kWait).text(), "back");
        ::shutdown(second.get(), SHUT_WR);
        EXPECT_TRUE(read_to_end(first.get(), Clock::now() + kWait).eof);
    }
    EXPECT_TRUE(logs.matching("interrupted").empty());
}

// Many connections moving bytes at once: pipes are lent only while bytes
// are in flight and kept afterwards only up to the pool's bound per worker;
// the copy path opens none. The proxy's end closes every one.
TEST_P(ForwardingTest, PipesStayBoundedAfterManyConnections) {
    TcpUpstream upstream(TcpUpstream::Mode::Manual);
    const std::uint16_t up_port = upstream.port();
    constexpr std::size_t workers = 2;
    ASSERT_EQ(open_relay_pipes(), 0u);
    {
        InProcessProxy proxy = start_proxy({}, loopback(up_port), workers);
        const std::string burst(buffer_bytes() + 7, 'p');
        for (int round = 0; round < 3; ++round) {
            std::vector<ForwardedPair> pairs;
            for (int i = 0; i < 24; ++i) {
                pairs.push_back(open_forwarded(proxy, upstream));
                ASSERT_TRUE(pairs.back().server);
            }
            for (auto& p : pairs) send_all(p.client.get(), burst);
            for (auto& p : pairs) send_all(p.server.get(), burst);
            for (auto& p : pairs) {
                EXPECT_EQ(read_some_bytes(p.server.get(), burst.size(), Clock::now() + kWait).bytes.size(), burst.size());
                EXPECT_EQ(read_some_bytes(p.client.get(), burst.size(), Clock::now() + kWait).bytes.size(), burst.size());
            }
            EXPECT_TRUE(eventually([&] { return open_relay_pipes() <= workers * MAX_POOLED_PIPES; }))
                << open_relay_pipes();
            for (auto& p : pairs) reset_close(p.client);
            for (auto& p : pairs) EXPECT_TRUE(read_to_end(p.server.get(), Clock::now() + kWait).bytes.empty());
        }
        if (GetParam().splice) {
            EXPECT_GT(open_relay_pipes(), 0u);  // kept for reuse
        } else {
            EXPECT_EQ(open_relay_pipes(), 0u);
        }
        EXPECT_LE(open_relay_pipes(), workers * MAX_POOLED_PIPES);
    }
    EXPECT_EQ(open_relay_pipes(), 0u);
}

// A runtime torn down while connections are idle in their pumps frees them
// (the sanitizer build's leak check catches a pump that is never freed),
// and their sockets are closed.
TEST_P(ForwardingTest, TeardownWithIdleConnectionsFreesThem) {
    TcpUpstream upstream(TcpUpstream::Mode::Manual);
    const std::uint16_t up_port = upstream.port();
    std::vector<Fd> clients, servers;
    {
        InProcessProxy proxy = start_proxy({}, loopback(up_port));
        for (int i = 0; i < 3; ++i) {
            auto [client, server] = open_forwarded(proxy, upstream);
            ASSERT_TRUE(server);
            clients.push_back(std::move(client));
            servers.push_back(std::move(server));
        }
    }
    for (auto& client : clients) EXPECT_TRUE(read_to_end(client.get(), Clock::now() + kWait).eof);
    for (auto& server : servers) EXPECT_TRUE(read_to_end(server.get(), Clock::now() + kWait).eof);
}

// A reset ends the whole pump: WARN "interrupted", the other side is closed,
// and the task ends without a "connection ended" line.
TEST_P(ForwardingTest, ResetEndsBothDirections) {
    TcpUpstream upstream(TcpUpstream::Mode::Manual);
    const std::uint16_t up_port = upstream.port();
    InProcessProxy proxy = start_proxy({}, loopback(up_port));
    auto [client, server] = open_forwarded(proxy, upstream);
    ASSERT_TRUE(server);
    reset_close(server);
    auto r = read_to_end(client.get(), Clock::now() + kWait);
    EXPECT_TRUE(r.eof || r.error) << "client still open";
    const std::string line = logs.wait_for("connection interrupted (reset/timeout): ");
    EXPECT_NE(line.find(" WARN vellumgate::proxy: connection interrupted (reset/timeout): Connection reset by peer peer="),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(" upstream=" + loopback(up_port)), std::string::npos) << line;
    EXPECT_TRUE(logs.matching("connection ended").empty());
}

// ClientHello read failures: each ends the connection with its error and
// moves hello_errors.
TEST_F(ConnectionTest, ClientHelloReadFailures) {
    InProcessProxy proxy({}, std::nullopt);
    struct Case {
        const char* what;
        std::function<void(Fd&)> act;
        const char* message;
    };
    const Bytes endless = [] {
        // A ClientHello declaring a 65532-byte body, sent in 20-byte records:
        // with the record headers it would complete only after 81921 bytes,
        // so the buffer passes the limit first.
        Bytes message = handshake(Bytes(65532, 0x42));
        Bytes out = fragment(message, 20);
        out.resize(70000);
        return out;
    }();
    const Case cases[] = {
        {"closed after 3 bytes", [](Fd& c) { send_all(c.get(), Bytes{22, 3, 1}); ::shutdown(c.get(), SHUT_WR); },
         "connection ended: connection closed before ClientHello was complete peer="},
        {"70 KB that never completes", [&](Fd& c) { send_all(c.get(), endless); },
         "connection ended: ClientHello exceeds 65536 bytes peer="},
        {"reset mid-read", [](Fd& c) { send_all(c.get(), Bytes{22, 3, 1, 0, 200, 1}); reset_close(c); },
         "connection ended: read ClientHello: Connection reset by peer peer="},
    };
    for (const auto& c : cases) {
        const auto before = GlobalSnapshot::take();
        Fd client = connect_loopback(proxy.port());
        c.act(client);
        EXPECT_FALSE(logs.wait_for(c.message).empty()) << c.what;
        EXPECT_TRUE(eventually([&] {
            return GlobalSnapshot::take().since(before) ==
                   expected({{&GlobalSnapshot::connections, 1}, {&GlobalSnapshot::hello_errors, 1}});
        })) << c.what << ": " << GlobalSnapshot::take().since(before);
    }
}

// The one test that waits out the real 10-second deadline: a client that
// sends four bytes and then nothing.
TEST_F(ConnectionTest, SilentClientTimesOutAfterTenSeconds) {
    InProcessProxy proxy({}, std::nullopt);
    const auto before = GlobalSnapshot::take();
    const auto start = Clock::now();
    Fd client = connect_loopback(proxy.port());
    send_all(client.get(), Bytes{22, 3, 1, 0});
    auto r = read_to_end(client.get(), Clock::now() + std::chrono::seconds(20));
    EXPECT_TRUE(r.eof);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(logs.wait_for("connection ended: timed out waiting for ClientHello peer=127.0.0.1:").empty());
    EXPECT_TRUE(eventually([&] {
        return GlobalSnapshot::take().since(before) ==
               expected({{&GlobalSnapshot::connections, 1}, {&GlobalSnapshot::hello_errors, 1}});
    }));
}

}  // namespace
}  // namespace vellumgate
