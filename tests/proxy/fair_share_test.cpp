// Fair shares through the real binary: the upstream connect deadline against
// a port that drops SYNs, the per-source limits with clients on several
// loopback addresses (127.0.0.2, 127.0.0.3 ...), and overload shedding of a
// silent flood while a real client gets in.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>

#include "common/net.hpp"
#include "common/openssl_ptr.hpp"
#include "support/loopback.hpp"
#include "support/debug_proxy.hpp"
#include "support/proxy_process.hpp"
#include "support/rsp_peer.hpp"
#include "support/tcp_upstream.hpp"
#include "support/test_pki.hpp"
#include "support/tls_bytes.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

using Proxy = DebugProxy;

// Polls the metrics endpoint until `sample` reads `want` (the proxy
// announces no event when a counter moves); bounded in time.
bool metric_reaches(const Proxy& proxy, const std::string& sample, long want, bool at_least = false) {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
        const long value = proxy.metric(sample);
        if (value == want || (at_least && value > want)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A plain client from `source` through the default upstream: true when
// `upstream` took it and "hello" went through; `server` keeps the upstream end.
bool served_from(const char* source, const Proxy& proxy, TcpUpstream& upstream, Fd& client, Fd& server) {
    client = connect_loopback_from(source, proxy.port);
    if (!client) return false;
    send_all(client.get(), "hello");
    server = upstream.accept(Clock::now() + 3s);
    return server && read_some_bytes(server.get(), 5, Clock::now() + kWait).text() == "hello";
}

// Closed by the proxy without reaching the upstream.
bool refused_from(const char* source, const Proxy& proxy) {
    Fd client = connect_loopback_from(source, proxy.port);
    if (!client) return true;
    const ReadResult r = read_to_end(client.get(), Clock::now() + kWait);
    return r.bytes.empty() && (r.eof || r.error != 0);
}

TEST(FairShare, PerSourceCapRefusesTheNextFromOneSourceWhileOthersAreServed) {
    TcpUpstream upstream(TcpUpstream::Mode::Manual);
    Proxy proxy({{"PROXY_DEFAULT_UPSTREAM", upstream.address()}, {"MAX_CONNECTIONS_PER_SOURCE", "2"}});
    Fd c1, s1, c2, s2, c3, s3;
    ASSERT_TRUE(served_from("127.0.0.2", proxy, upstream, c1, s1));
    ASSERT_TRUE(served_from("127.0.0.2", proxy, upstream, c2, s2));
    // The third and fourth from 127.0.0.2 are closed; 127.0.0.3 is served.
    EXPECT_TRUE(refused_from("127.0.0.2", proxy));
    EXPECT_TRUE(refused_from("127.0.0.2", proxy));
    ASSERT_TRUE(served_from("127.0.0.3", proxy, upstream, c3, s3));
    EXPECT_FALSE(upstream.accept(Clock::now() + 200ms)) << "a refused connection reached the upstream";
    EXPECT_EQ(proxy.metric("vellumgate_source_refusals_total{reason=\"connections\"}"), 2);
    EXPECT_EQ(proxy.metric("vellumgate_source_refusals_total{reason=\"handshake_rate\"}"), 0);
    EXPECT_EQ(proxy.metric("vellumgate_sources"), 2);

    // One WARN for the source, a DEBUG line per refusal.
    const auto warn = proxy.process->wait_for_line("WARN vellumgate::proxy: per-source limit reached", 10s);
    ASSERT_TRUE(warn) << proxy.process->out();
    EXPECT_NE(warn->find("source=127.0.0.2 reason=\"connections\" limit=2"), std::string::npos) << *warn;
    std::size_t warns = 0, debugs = 0;
    for (const std::string& line : proxy.process->lines()) {
        warns += line.find("WARN vellumgate::proxy: per-source limit reached") != std::string::npos;
        debugs += line.find("DEBUG vellumgate::proxy: per-source limit reached, closing") != std::string::npos;
    }
    EXPECT_EQ(warns, 1u);
    EXPECT_EQ(debugs, 2u);

    // Closing both gives 127.0.0.2 its room back as soon as the proxy has
    // ended them (its entry stays a minute, for the WARN's sake, with no
    // connection counted).
    for (Fd* fd : {&c1, &s1, &c2, &s2}) fd->reset();
    ASSERT_TRUE(metric_reaches(proxy, "vellumgate_open_connections", 1));
    ASSERT_TRUE(served_from("127.0.0.2", proxy, upstream, c1, s1));
    ASSERT_TRUE(served_from("127.0.0.2", proxy, upstream, c2, s2));
    EXPECT_TRUE(refused_from("127.0.0.2", proxy));
}

// A TLS client from `source`: connected and, when `handshake`, through its
// handshake (SNI localhost). `ok` tells whether that went through.
struct TlsClient {
    SslCtxPtr ctx{SSL_CTX_new(TLS_client_method())};
    SslPtr ssl;
    Fd fd;
    bool ok = false;
    std::string error;

    TlsClient(const char* source, std::uint16_t port) {
        fd = connect_loopback_from(source, port);
        if (!fd) {
            error = "connect failed";
            return;
        }
        timeval tv{15, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ssl.reset(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd.get());
        SSL_set_tlsext_host_name(ssl.get(), "localhost");
        ok = SSL_connect(ssl.get()) == 1;
        if (!ok) error = drain_openssl_errors();
    }
    // Sends `text` and reads the upstream's echo of it.
    bool echoes(const std::string& text) {
        if (SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())) <= 0) return false;
        std::string got;
        char buf[256];
        while (got.size() < text.size() + 5) {
            const int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got == "echo:" + text;
    }
};

struct TerminateSetup {
    IssuedCert cert = shared_pki().issue({.key = KeyType::EcdsaP256});
    UdpSigner signer{cert.private_key()};
    TcpUpstream upstream;  // echoes

    Env env() const {
        return {{"ROUTE_0_SNI", "localhost"},
                {"ROUTE_0_UPSTREAM", upstream.address()},
                {"ROUTE_0_CERT", cert.chain_pem.string()},
                {"ROUTE_0_SIGNER", format_endpoint(signer.endpoint())}};
    }
};

TEST(FairShare, HandshakeRatePerSourceRefusesBeforeAnySignature) {
    TerminateSetup setup;
    Env env = setup.env();
    env["HANDSHAKES_PER_SOURCE_PER_SEC"] = "1";
    env["HANDSHAKE_BURST_PER_SOURCE"] = "2";
    Proxy proxy(env);

    // The burst of two from 127.0.0.2 is served, the third is closed before
    // its handshake; 127.0.0.3 has an allowance of its own.
    for (int i = 0; i < 2; ++i) {
        TlsClient client("127.0.0.2", proxy.port);
        ASSERT_TRUE(client.ok) << client.error << proxy.process->out();
    }
    const std::size_t signed_before = setup.signer.seen().size();
    TlsClient over("127.0.0.2", proxy.port);
    EXPECT_FALSE(over.ok);
    TlsClient other("127.0.0.3", proxy.port);
    ASSERT_TRUE(other.ok) << other.error;
    EXPECT_TRUE(other.echoes("ping"));
    EXPECT_EQ(setup.signer.seen().size(), signed_before + 1) << "the refused handshake asked for a signature";
    EXPECT_EQ(proxy.metric("vellumgate_source_refusals_total{reason=\"handshake_rate\"}"), 1);
    EXPECT_EQ(proxy.metric("vellumgate_route_handshakes_total{route=\"0\",sni=\"localhost\"}"), 3);
    EXPECT_EQ(proxy.metric("vellumgate_route_handshake_errors_total{route=\"0\",sni=\"localhost\"}"), 0);
    const auto line = proxy.process->wait_for_line("per-source limit reached, closing", 10s);
    ASSERT_TRUE(line) << proxy.process->out();
    EXPECT_NE(line->find("source=127.0.0.2 reason=\"handshake_rate\" limit=1"), std::string::npos) << *line;
}

TEST(FairShare, OverloadShedsASilentFloodWhileARealClientGetsIn) {
    TerminateSetup setup;
    Env env = setup.env();
    env["MAX_CONNECTIONS"] = "20";
    env["OVERLOAD_HIGH_WATER_PERCENT"] = "90";
    env["OVERLOAD_HANDSHAKE_TIMEOUT_SECS"] = "1";
    Proxy proxy(env);
    // Established before the flood: never cut for it.
    TlsClient established("127.0.0.4", proxy.port);
    ASSERT_TRUE(established.ok) << established.error << proxy.process->out();

    // The flood fills the limit: half its clients send nothing, half a
    // ClientHello and then nothing (their handshakes wait for them).
    const Bytes hello = openssl_client_hello({.server_name = "localhost"});
    std::vector<Fd> flood;
    for (int i = 0; i < 19; ++i) {
        flood.push_back(connect_loopback_from("127.0.0.2", proxy.port));
        ASSERT_TRUE(flood.back());
        if (i % 2 == 1) send_all(flood.back().get(), hello);
    }
    ASSERT_TRUE(metric_reaches(proxy, "vellumgate_open_connections", 20));

    // The real client waits in the backlog until the flood is shed, well
    // before the flood's own 10 s deadlines would have freed a slot. (Flood
    // connections not yet due when the load fell below the mark are left to
    // those deadlines.)
    const auto started = Clock::now();
    TlsClient real("127.0.0.3", proxy.port);
    ASSERT_TRUE(real.ok) << real.error << proxy.process->out();
    EXPECT_LT(Clock::now() - started, 8s);
    EXPECT_TRUE(real.echoes("real"));
    EXPECT_TRUE(established.echoes("still here"));
    // Each worker sheds its own connections on its own tick.
    EXPECT_TRUE(metric_reaches(proxy, "vellumgate_overload_sheds_total{phase=\"client_hello\"}", 1, true));
    EXPECT_TRUE(metric_reaches(proxy, "vellumgate_overload_sheds_total{phase=\"handshake\"}", 1, true));
    ASSERT_TRUE(proxy.process->wait_for_line("WARN vellumgate::proxy: overloaded: cutting connections", 10s))
        << proxy.process->out();
    const auto shed = proxy.process->wait_for_line("shed under overload: handshake not done within 1s", 10s);
    ASSERT_TRUE(shed) << proxy.process->out();
    EXPECT_NE(shed->find("connection ended: TLS handshake with 127.0.0.2:"), std::string::npos) << *shed;
    EXPECT_TRUE(proxy.process->wait_for_line("connection ended: shed under overload: no ClientHello within 1s", 10s));
}

// Without the deadline a connect to the blackholed port would wait for the
// kernel's SYN retries (minutes), far past every wait here.
TEST(FairShare, ConnectDeadlineFailsABlackholedUpstreamAndMovesOnToTheNext) {
    BlackholePort hole;
    TcpUpstream good(TcpUpstream::Mode::Manual);
    struct Case {
        const char* label;
        std::string upstreams;
        bool served;  // by `good`
        const char* warning;
    };
    const Case cases[] = {
        {"first of two", hole.address() + "," + good.address(), true,
         "WARN vellumgate::proxy: cannot reach upstream, trying the next: connect timed out after 300 ms"},
        {"alone", hole.address(), false, "WARN vellumgate::proxy: cannot reach upstream: connect timed out after 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Proxy proxy({{"PROXY_DEFAULT_UPSTREAM", c.upstreams}, {"UPSTREAM_CONNECT_TIMEOUT_MS", "300"}});
        const auto started = Clock::now();
        Fd client = connect_loopback(proxy.port);
        send_all(client.get(), "PING\n");
        if (c.served) {
            Fd server = good.accept(Clock::now() + kWait);
            ASSERT_TRUE(server);
            EXPECT_GE(Clock::now() - started, 300ms);
            EXPECT_EQ(read_some_bytes(server.get(), 5, Clock::now() + kWait).text(), "PING\n");
        } else {
            const ReadResult end = read_to_end(client.get(), Clock::now() + kWait);
            EXPECT_TRUE(end.eof || end.error != 0);
            EXPECT_GE(Clock::now() - started, 300ms);
        }
        const auto line = proxy.process->wait_for_line(c.warning, 10s);
        ASSERT_TRUE(line) << proxy.process->out();
        EXPECT_NE(line->find("upstream=" + hole.address()), std::string::npos) << *line;
        EXPECT_EQ(proxy.metric("vellumgate_upstream_connect_timeouts_total"), 1);
        EXPECT_EQ(proxy.metric("vellumgate_upstream_errors_total"), c.served ? 0 : 1);
        if (c.served) {
            EXPECT_EQ(proxy.metric("vellumgate_upstream_connect_failures_total{route=\"default\",upstream=\"" +
                                   hole.address() + "\"}"),
                      1);
        }
    }
}

}  // namespace
}  // namespace vellumgate
