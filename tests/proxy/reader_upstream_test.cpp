// read_client_hello and the upstream connect, driven on a loop in the test
// thread over loopback sockets.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "common/runtime.hpp"
#include "proxy/hello_reader.hpp"
#include "proxy/upstream.hpp"
#include "support/tls_bytes.hpp"
#include "support/loopback.hpp"
#include "support/tcp_upstream.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;
using Kind = ClientHelloOutcome::Kind;

// Runs `task` on `ctx` until it finishes (bounded).
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
    // Empty until the task finishes, so it serves both as the loop's stop signal and as storage
    // for a T without a default constructor.
    std::optional<T> out;
    // The task is passed as a parameter because the coroutine keeps its parameters in its own
    // frame; `slot` refers to `out` above.
    auto wrapper = [](asio::awaitable<T> t, std::optional<T>& slot) -> asio::awaitable<void> {
        slot.emplace(co_await std::move(t));
    };
    // An exception from the task leaves through run_one_for and so fails the calling test, instead
    // of passing for a timeout.
    asio::co_spawn(ctx, wrapper(std::move(task), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    const auto deadline = Clock::now() + kWait;
    while (!out && Clock::now() < deadline) ctx.run_one_for(std::chrono::milliseconds(50));
    // A loop that runs out of work is marked stopped, and later runs would return at once.
    // Restarting it lets a test call run() several times on one context.
    ctx.restart();
    if (!out) throw std::runtime_error("task did not finish");
    return std::move(*out);
}

struct Pair {
    asio::ip::tcp::socket server;
    Fd client;
};

// Connecting before accepting works in one thread because the connection waits in the acceptor's
// backlog. The acceptor closes on return; the accepted socket stays open.
Pair connected_pair(asio::io_context& ctx) {
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    Fd client = connect_loopback(acceptor.local_endpoint().port());
    return {acceptor.accept(), std::move(client)};
}

TEST(ReadClientHello, OutcomesAndBuffer) {
    // The mixed case is deliberate: the cases expect the name back in lower case.
    const Bytes named = hello_with_name("Read.Example");
    const Bytes extra = record({1, 2, 3}, 23);
    struct Case {
        const char* what;
        Bytes sent;
        bool close_after;
        // Added to the time just before the read starts, so a negative value is a deadline already
        // passed.
        std::chrono::milliseconds deadline_from_now;
        Kind kind;
        std::string detail;  // server name, or the error chain
    };
    // Cases that must time out wait only 100 ms; the others get 5 s, which they should not need. A
    // TLS record header is five bytes long, so the four bytes 22, 3, 1, 0 leave the record's
    // length unfinished and the reader has to wait.
    const Case cases[] = {
        // Bytes that have arrived are scanned even when the deadline has passed.
        {"whole hello, deadline already passed", named, false, std::chrono::milliseconds(-1000), Kind::ServerName,
         "read.example"},
        {"hello and the next record", concat({named, extra}), false, std::chrono::milliseconds(5000), Kind::ServerName,
         "read.example"},
        {"no server name", openssl_client_hello({}), false, std::chrono::milliseconds(5000), Kind::NoServerName, ""},
        {"text", bytes_of("SSH-2.0-x\r\n"), false, std::chrono::milliseconds(5000), Kind::NotTls, ""},
        {"nothing arrives", {}, false, std::chrono::milliseconds(100), Kind::TimedOut, ""},
        {"four bytes never decide", {22, 3, 1, 0}, false, std::chrono::milliseconds(100), Kind::TimedOut, ""},
        {"end of stream after 3 bytes", {22, 3, 1}, true, std::chrono::milliseconds(5000), Kind::Failed,
         "connection closed before ClientHello was complete"},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        auto [server, client] = connected_pair(ctx);
        // Sent before the reader starts, which the case with a passed deadline relies on: its
        // bytes have to be there at the first look.
        if (!c.sent.empty()) send_all(client.get(), c.sent);
        if (c.close_after) ::shutdown(client.get(), SHUT_WR);
        std::vector<std::uint8_t> buffer;
        auto outcome = run(ctx, read_client_hello(server, buffer, std::chrono::steady_clock::now() + c.deadline_from_now));
        EXPECT_EQ(static_cast<int>(outcome.kind), static_cast<int>(c.kind)) << c.what;
        if (c.kind == Kind::ServerName) {
            EXPECT_EQ(outcome.server_name, c.detail) << c.what;
        }
        if (c.kind == Kind::Failed) {
            ASSERT_TRUE(outcome.error) << c.what;
            EXPECT_EQ(outcome.error->alternate(), c.detail) << c.what;
        }
        // The buffer matters even without a server name, since whoever handles the connection next
        // needs the bytes already taken from the socket. A second record read along with the hello
        // must be kept too.
        if (c.kind != Kind::Failed) {
            EXPECT_EQ(buffer, c.sent) << c.what << ": every byte stays buffered";
        }
    }
}

TEST(ReadClientHello, HelloSplitOverTwoReads) {
    asio::io_context ctx;
    auto [server, client] = connected_pair(ctx);
    const Bytes hello = hello_with_name("split.example");
    const std::size_t half = hello.size() / 2;
    send_all(client.get(), Bytes(hello.begin(), hello.begin() + static_cast<long>(half)));
    std::vector<std::uint8_t> buffer;
    std::optional<ClientHelloOutcome> outcome;
    // Spawned directly instead of through run(), because the test has to stop halfway and look at
    // the buffer while the reader is still waiting.
    asio::co_spawn(ctx, read_client_hello(server, buffer, std::chrono::steady_clock::now() + std::chrono::seconds(10)),
                   [&](std::exception_ptr, ClientHelloOutcome o) { outcome = std::move(o); });
    const auto deadline = Clock::now() + kWait;
    while (buffer.size() < half && Clock::now() < deadline) ctx.run_one_for(std::chrono::milliseconds(20));
    // Only now is the first half known to have been read. Sending the rest earlier could let both
    // halves arrive in one read, and the split would go untested.
    ASSERT_EQ(buffer.size(), half);
    EXPECT_FALSE(outcome) << "half a ClientHello decided";
    send_all(client.get(), Bytes(hello.begin() + static_cast<long>(half), hello.end()));
    while (!outcome && Clock::now() < deadline) ctx.run_one_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(static_cast<int>(outcome->kind), static_cast<int>(Kind::ServerName));
    EXPECT_EQ(outcome->server_name, "split.example");
    EXPECT_EQ(buffer, hello);
}

TEST(ConnectUpstream, TriesAddressesInOrderAndReportsTheLastError) {
    asio::io_context ctx;
    // Kept for the life of the process: BlockingPool::stop() detaches its
    // threads, which then still touch the pool, so a pool that has started
    // threads must not be destroyed while the process goes on.
    static Runtime& runtime = *new Runtime(1, 2);
    TcpUpstream live(TcpUpstream::Mode::Manual);
    const std::uint16_t live_port = live.port();
    const auto loop = asio::ip::make_address("127.0.0.1");
    // The two dead ports refuse connections at once, so moving on to the next address takes no
    // timeout.
    const asio::ip::tcp::endpoint dead1(loop, closed_port()), dead2(loop, closed_port()), alive(loop, live_port);

    auto first_dead = run(ctx, connect_endpoints({dead1, alive}));
    ASSERT_TRUE(first_dead.ok()) << first_dead.error().alternate();
    // The remote port tells which address was used: the refused first one must not end the
    // attempt.
    EXPECT_EQ(first_dead->remote_endpoint().port(), live_port);

    auto all_dead = run(ctx, connect_endpoints({dead1, dead2}));
    ASSERT_FALSE(all_dead.ok());
    EXPECT_EQ(all_dead.error().alternate(), "Connection refused");

    struct Case {
        std::string host_port;
        bool ok;
        std::string error;
    };
    // Beyond plain addresses, the port has to be a number from the valid range: the service name
    // http and 70000, above 65535, are both rejected with the whole address in the message.
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(live_port), true, ""},
        {"localhost:" + std::to_string(live_port), true, ""},  // looked up on the blocking pool
        {"127.0.0.1:" + std::to_string(dead1.port()), false, "Connection refused"},
        {"no-port", false, "invalid socket address no-port: expected host:port"},
        {"127.0.0.1:http", false, "invalid port in socket address 127.0.0.1:http"},
        {"127.0.0.1:70000", false, "invalid port in socket address 127.0.0.1:70000"},
    };
    for (const auto& c : cases) {
        auto r = run(ctx, connect_upstream(c.host_port, runtime.blocking()));
        EXPECT_EQ(r.ok(), c.ok) << c.host_port;
        if (!r.ok()) {
            EXPECT_EQ(r.error().alternate(), c.error) << c.host_port;
        }
    }
    // The brackets keep the address's own colons apart from the one before the port. This only
    // resolves and does not connect, so nothing has to listen on IPv6.
    auto v6 = run(ctx, resolve_upstream("[::1]:8443", runtime.blocking()));
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->at(0), asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 8443));
}

}  // namespace
}  // namespace vellumgate
