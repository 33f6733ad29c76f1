// The connection object gathers its facts on the way: a forwarded and a
// terminated connection, each served from a socket accepted on loopback and
// driven by a real client, leave them complete when serving returns.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "app/route_assembly.hpp"
#include "common/openssl_ptr.hpp"
#include "harness.hpp"
#include "proxy/connection.hpp"
#include "proxy/serve.hpp"
#include "support/rsp_peer.hpp"
#include "support/tcp_upstream.hpp"
#include "support/test_pki.hpp"
#include "support/tls_bytes.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;
using End = ConnectionFacts::End;

// What the client saw of its own connection.
struct ClientSide {
    asio::ip::tcp::endpoint local;  // the proxy's `peer`
    std::uint64_t received = 0;     // bytes (plaintext for TLS) read from the proxy
};

// Accepts one connection on a loopback listener bound to `worker`, serves
// it with `state` on that worker until it ends, and returns its facts.
// `client` runs on a thread of its own against the listener's port.
ConnectionFacts serve_one(Runtime& runtime, std::shared_ptr<const ProxyState> state,
                          const std::function<ClientSide(std::uint16_t)>& client, ClientSide& seen) {
    asio::io_context& worker = runtime.worker(0);
    asio::ip::tcp::acceptor listener(worker, {asio::ip::make_address("127.0.0.1"), 0});
    auto client_done = std::async(std::launch::async, client, listener.local_endpoint().port());
    asio::ip::tcp::endpoint peer;
    asio::ip::tcp::socket socket = listener.accept(worker, peer);
    auto conn = std::make_shared<Connection>(std::move(socket), peer, std::move(state), runtime.blocking());
    std::promise<void> served;
    asio::co_spawn(worker, serve_connection(*conn), [&](std::exception_ptr) { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(kWait), std::future_status::ready);
    // A pumped connection goes on in its relay after serving returns:
    // its facts are complete once it has finished. Both are read on its
    // loop (each promise is its handler's: it may still be settling when the
    // future is ready).
    auto on_worker = [&](auto fn) {
        auto result = std::make_shared<std::promise<decltype(fn())>>();
        auto value = result->get_future();
        asio::post(worker, [result, fn] { result->set_value(fn()); });
        return value.get();
    };
    for (const auto deadline = std::chrono::steady_clock::now() + kWait;
         !on_worker([&] { return conn->finished(); }) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ConnectionFacts facts = on_worker([&] { return conn->facts(); });
    // Closes its sockets, as the end of its task does: a refused client
    // sees its end only now.
    asio::post(worker, [conn = std::move(conn)] {});
    EXPECT_EQ(client_done.wait_for(kWait), std::future_status::ready);
    seen = client_done.get();
    return facts;
}

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Sends `bytes`, reads the upstream's echo until it has `expect` bytes,
// half-closes and reads to the end.
ClientSide plain_client(std::uint16_t port, const std::vector<std::uint8_t>& bytes, std::size_t expect) {
    ClientSide side;
    Fd fd = connect_loopback(port);
    side.local = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), local_port(fd.get()));
    send_all(fd.get(), bytes);
    char buf[4096];
    bool half_closed = false;
    while (wait_fd(fd.get(), POLLIN, Clock::now() + kWait)) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
        if (n <= 0) break;
        side.received += static_cast<std::uint64_t>(n);
        if (!half_closed && side.received >= expect) {
            ::shutdown(fd.get(), SHUT_WR);
            half_closed = true;
        }
    }
    return side;
}

TEST(ConnectionFacts, ForwardedConnectionsRecordTheirPathAndBytes) {
    TcpUpstream upstream;
    const std::string echo_prefix = "echo:";
    struct Case {
        const char* label;
        std::vector<std::uint8_t> first;  // what the client sends
        std::optional<std::string> sni;
        std::optional<std::uint64_t> route;
    };
    const Case cases[] = {
        {"not TLS, to the default upstream", text_bytes("PING plain\r\n"), std::nullopt, std::nullopt},
        {"passthrough route", hello_with_name("pass.example"), "pass.example", 4},
        {"no route matches, to the default upstream", hello_with_name("other.example"), "other.example",
         std::nullopt},
    };
    Runtime runtime(1, 2);
    runtime.start();
    auto state = std::make_shared<ProxyState>();
    state->routes.push_back(passthrough_route(4, SniMatcher::exact("pass.example"), upstream.address()));
    state->default_route =
        default_upstream_route(upstream.address(), {upstream.address()}, std::chrono::seconds(10),
                               ProxyProtocolOut::None);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ClientSide seen;
        const std::size_t expect = echo_prefix.size() + c.first.size();
        ConnectionFacts facts = serve_one(
            runtime, state, [&](std::uint16_t port) { return plain_client(port, c.first, expect); }, seen);
        EXPECT_EQ(facts.peer, seen.local);
        EXPECT_FALSE(facts.named_destination);
        EXPECT_EQ(facts.sni, c.sni);
        EXPECT_EQ(facts.route, c.route);
        EXPECT_EQ(facts.upstream, upstream.address());
        EXPECT_FALSE(facts.tls_version);
        EXPECT_FALSE(facts.tls_cipher);
        EXPECT_EQ(facts.bytes_in, c.first.size());
        EXPECT_GE(seen.received, expect);
        EXPECT_EQ(facts.bytes_out, seen.received);
        EXPECT_EQ(facts.end, End::Closed);
    }
    runtime.shutdown();
}

TEST(ConnectionFacts, RefusedAndUnreachableConnectionsSayHowTheyEnded) {
    LogCapture logs;  // the refused connect's WARN stays out of the test's output
    struct Case {
        const char* label;
        std::vector<std::uint8_t> first;
        bool with_default;  // a default upstream that refuses connections
        End end;
    };
    const Case cases[] = {
        {"not TLS, nowhere to go", text_bytes("PING plain\r\n"), false, End::NotTls},
        {"no route, nowhere to go", hello_with_name("other.example"), false, End::NoRoute},
        {"default upstream refuses", hello_with_name("other.example"), true, End::UpstreamUnreachable},
    };
    Runtime runtime(1, 2);
    runtime.start();
    const std::string dead = loopback(closed_port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto state = std::make_shared<ProxyState>();
        if (c.with_default) {
            state->default_route =
                default_upstream_route(dead, {dead}, std::chrono::seconds(10), ProxyProtocolOut::None);
        }
        ClientSide seen;
        ConnectionFacts facts = serve_one(
            runtime, state, [&](std::uint16_t port) { return plain_client(port, c.first, 0); }, seen);
        EXPECT_EQ(facts.end, c.end);
        EXPECT_EQ(facts.bytes_in, 0u);
        EXPECT_EQ(facts.bytes_out, 0u);
        EXPECT_EQ(seen.received, 0u);
    }
    runtime.shutdown();
}

// A TLS client that sends "ping", reads the upstream's echo, then closes
// its session cleanly (close_notify both ways) before the socket.
ClientSide tls_client(std::uint16_t port) {
    ClientSide side;
    Fd fd = connect_loopback(port);
    side.local = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), local_port(fd.get()));
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd.get());
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) != 1) return side;
    SSL_write(ssl.get(), "ping", 4);
    char buf[64];
    while (side.received < 9) {
        const int n = SSL_read(ssl.get(), buf, sizeof(buf));
        if (n <= 0) return side;
        side.received += static_cast<std::uint64_t>(n);
    }
    SSL_shutdown(ssl.get());
    while (SSL_read(ssl.get(), buf, sizeof(buf)) > 0) {
    }
    return side;
}

TEST(ConnectionFacts, TerminatedConnectionRecordsItsTlsSession) {
    LogCapture logs;  // the route's start-up line stays out of the test's output
    TestPki pki;
    IssuedCert cert = pki.issue({.key = KeyType::EcdsaP256});
    UdpSigner signer(cert.private_key());
    TcpUpstream upstream;

    RouteConfig rc;
    rc.index = 6;
    rc.sni = SniMatcher::exact("localhost");
    rc.mode = RouteMode::Terminate;
    rc.upstream = upstream.address();
    rc.upstreams = {rc.upstream};
    rc.cert = cert.chain_pem.string();
    rc.signer = format_endpoint(signer.endpoint());
    rc.token = TokenSource{TokenSource::Kind::Static, "tok"};
    // The signer settings at their defaults, as the environment gives them.
    auto config = ProxyConfig::from_vars({{"PROXY_DEFAULT_UPSTREAM", upstream.address()}});
    ASSERT_TRUE(config.ok()) << config.error().alternate();
    config->routes = {rc};
    auto built = build_route(rc, *config);
    ASSERT_TRUE(built.ok()) << built.error().alternate();
    auto state = std::make_shared<ProxyState>();
    state->routes.push_back(std::move(built->route));

    Runtime runtime(1, 2);
    runtime.start();
    ClientSide seen;
    ConnectionFacts facts = serve_one(runtime, state, tls_client, seen);
    runtime.shutdown();

    EXPECT_EQ(facts.peer, seen.local);
    EXPECT_EQ(facts.sni, "localhost");
    EXPECT_EQ(facts.route, 6u);
    EXPECT_EQ(facts.upstream, upstream.address());
    EXPECT_EQ(facts.mode, ConnectionFacts::Mode::Terminate);
    EXPECT_EQ(facts.tls_version, "TLSv1.3");
    EXPECT_FALSE(facts.resumed);
    EXPECT_TRUE(facts.sign_time);  // a fresh session: one signature
    ASSERT_TRUE(facts.tls_cipher);
    EXPECT_FALSE(facts.tls_cipher->empty());
    // Plaintext only: "ping" in, "echo:ping" out.
    EXPECT_EQ(facts.bytes_in, 4u);
    EXPECT_EQ(seen.received, 9u);
    EXPECT_EQ(facts.bytes_out, 9u);
    EXPECT_EQ(facts.end, End::Closed);
}

}  // namespace
}  // namespace vellumgate
