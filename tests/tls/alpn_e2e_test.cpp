// Choosing a route by the ALPN protocols a client offers, through the real
// binary: `curl` and `openssl s_client` as clients for terminate routes, a
// real OpenSSL ClientHello for passthrough routes, and the handshake of a
// client that offers only protocols the route does not list.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e_support.hpp"
#include "support/loopback.hpp"
#include "support/signer_process.hpp"
#include "support/test_pki.hpp"
#include "support/tls_bytes.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::KeyType;

// The route number in the next "routed" line after `from`.
std::string next_route(testing::ProxyProcess& proxy, std::size_t& from) {
    // The callers keep one cursor in from for the whole test and pass it to successive calls, so
    // each call is meant to report the connection just made, not an earlier one.
    auto line = proxy.wait_for_next_line("routed", 10s, from);
    // A timeout and a line without a route field both give "none", so the caller's comparison
    // fails with a readable value.
    if (!line) return "none";
    const auto at = line->find("route=");
    // The value starts 6 characters after at, the length of "route=", and ends before the next
    // space. In "route=1 sni=x" at is 0 and the space is at 7, so the count is 7 - 0 - 6 = 1 and
    // the result is "1". With no space after it the count stays huge and substr takes the rest of
    // the line.
    return at == std::string::npos ? "none" : line->substr(at + 6, line->find(' ', at) - at - 6);
}

// Dials the loopback address by number and puts the name only in the SNI extension, so the route
// depends on servername and on the options in extra, which are appended last.
testing::ProcessResult s_client(std::uint16_t port, const std::string& servername, std::vector<std::string> extra) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
                                     servername};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_to_exit({.program = "/usr/bin/openssl", .args = std::move(args)}, 30s);
}

// Both routes carry the same SNI, certificate and signer, so only the offered protocols can tell
// them apart. Route 1 has the match condition and must win for h2 although it is listed second;
// route 0 takes whatever does not match.
TEST(AlpnEndToEnd, TwoUpstreamsBehindOneNameChosenByTheOfferedProtocols) {
    testing::TcpUpstream http1;
    testing::TcpUpstream http2;
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    auto signer = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key",
                                                 cert.key_pem.string()});
    // Route 0 is the plain one and comes first; route 1 takes h2 clients.
    auto proxy = testing::start_proxy({{"ROUTE_0_SNI", "localhost"},
                                       {"ROUTE_0_UPSTREAM", http1.address()},
                                       {"ROUTE_0_CERT", cert.chain_pem.string()},
                                       {"ROUTE_0_SIGNER", signer->address()},
                                       {"ROUTE_0_ALPN", "http/1.1"},
                                       {"ROUTE_1_SNI", "localhost"},
                                       {"ROUTE_1_UPSTREAM", http2.address()},
                                       {"ROUTE_1_CERT", cert.chain_pem.string()},
                                       {"ROUTE_1_SIGNER", signer->address()},
                                       {"ROUTE_1_ALPN_MATCH", "h2"}});
    const std::string port = std::to_string(proxy->port());
    auto curl = [&](const char* version) {
        return testing::run_to_exit({.program = "/usr/bin/curl",
                                     .args = {"-sS", "-v", "--max-time", "10", "--cacert", cert.chain_pem.string(),
                                              version, "--resolve", "localhost:" + port + ":127.0.0.1",
                                              "https://localhost:" + port + "/"}},
                                    30s);
    };
    // Taken before the first client connects, so that lines logged during start-up are not
    // searched.
    std::size_t from = proxy->line_count();
    {
        auto r = curl("--http1.1");
        EXPECT_EQ(next_route(*proxy, from), "0");
        EXPECT_EQ(r.status.code, 0) << r.err;
        EXPECT_EQ(r.out, "hello from upstream\n");
        EXPECT_NE(r.err.find("ALPN: server accepted http/1.1"), std::string::npos) << r.err;
    }
    {
        // The h2 route's upstream echoes the HTTP/2 preface back, which curl
        // cannot read: only the route and the protocol matter here.
        auto r = curl("--http2");
        EXPECT_EQ(next_route(*proxy, from), "1");
        EXPECT_NE(r.err.find("ALPN: server accepted h2"), std::string::npos) << r.err;
    }
    // An empty alpn_args means a client that sends no ALPN extension at all. In the second case
    // the client names http/1.1 first and still lands on route 1: it is enough that h2 is among
    // the offers.
    const struct {
        std::vector<std::string> alpn_args;
        const char* route;
        const char* shown;
    } cases[] = {
        {{"-alpn", "h2"}, "1", "ALPN protocol: h2"},
        {{"-alpn", "http/1.1,h2"}, "1", "ALPN protocol: h2"},
        {{"-alpn", "http/1.1"}, "0", "ALPN protocol: http/1.1"},
        {{}, "0", "No ALPN negotiated"},
    };
    for (const auto& c : cases) {
        // The last argument is the protocol list, which labels the case better than "-alpn". The
        // empty case needs its own label because back() on an empty vector is undefined.
        SCOPED_TRACE(c.alpn_args.empty() ? "no ALPN" : c.alpn_args.back());
        auto r = s_client(proxy->port(), "localhost", c.alpn_args);
        EXPECT_EQ(next_route(*proxy, from), c.route);
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out << r.err;
    }
    // Route 0 was taken by curl --http1.1, by the http/1.1 case and by the case without ALPN;
    // route 1 by curl --http2 and by the two cases that offer h2. That makes 3 each, and a new
    // case above changes these numbers.
    std::string doc = testing::scrape(proxy->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_connections_total{route=\"0\""), 3) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_connections_total{route=\"1\""), 3) << doc;
}

// These routes have no certificate or signer, so the choice has to come from reading the
// ClientHello alone.
TEST(AlpnEndToEnd, PassthroughRoutesChosenByTheOfferedProtocols) {
    testing::TcpUpstream acme(testing::TcpUpstream::Mode::Manual);
    testing::TcpUpstream web(testing::TcpUpstream::Mode::Manual);
    auto proxy = testing::start_proxy({{"ROUTE_0_SNI", "*.example"},
                                       {"ROUTE_0_MODE", "passthrough"},
                                       {"ROUTE_0_UPSTREAM", web.address()},
                                       {"ROUTE_1_SNI", "*.example"},
                                       {"ROUTE_1_MODE", "passthrough"},
                                       {"ROUTE_1_UPSTREAM", acme.address()},
                                       {"ROUTE_1_ALPN_MATCH", "acme-tls/1"}});
    // Here expected is the upstream that must get the connection. Offering h2 and http/1.1 matches
    // nothing in route 1's list, so it falls to the route without a condition, as does a hello
    // without ALPN.
    const struct {
        std::vector<std::string> alpn;
        testing::TcpUpstream* expected;
    } cases[] = {
        {{"acme-tls/1"}, &acme},
        {{"h2", "http/1.1"}, &web},
        {{}, &web},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alpn.empty() ? "no ALPN" : c.alpn.front());
        const testing::Bytes hello =
            testing::openssl_client_hello({.server_name = "www.example", .alpn = c.alpn});
        testing::Fd client = testing::connect_loopback(proxy->port());
        ASSERT_TRUE(client);
        testing::send_all(client.get(), hello);
        // The test waits only on the upstream that should be chosen, so a connection sent to the
        // other one fails the assertion below.
        testing::Fd server = c.expected->accept();
        ASSERT_TRUE(server) << proxy->out();
        // The upstream gets the ClientHello unchanged.
        auto got = testing::read_some_bytes(server.get(), hello.size(), testing::Clock::now() + testing::kWait);
        EXPECT_EQ(got.bytes, hello);
    }
}

TEST(AlpnEndToEnd, AClientOfferingOnlyUnlistedProtocolsGetsNoneOrTheAlert) {
    testing::TcpUpstream upstream;
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    auto signer = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key",
                                                 cert.key_pem.string()});
    testing::ProxyProcess::Env env;
    // Route 0 is strict (the default, and the same with ALPN_STRICT=1),
    // route 1 is not.
    const char* names[] = {"strict.test", "lenient.test", "strict-set.test"};
    // Runs parallel to names: a null pointer leaves the variable out of the environment, so the
    // first route shows the default.
    const char* strict[] = {nullptr, "0", "1"};
    for (int n = 0; n < 3; ++n) {
        const std::string r = "ROUTE_" + std::to_string(n) + "_";
        env[r + "SNI"] = names[n];
        env[r + "UPSTREAM"] = upstream.address();
        env[r + "CERT"] = cert.chain_pem.string();
        env[r + "SIGNER"] = signer->address();
        env[r + "ALPN"] = "h2,http/1.1";
        if (strict[n]) env[r + "ALPN_STRICT"] = strict[n];
    }
    auto proxy = testing::start_proxy(env);
    // The server reports its ALPN choice in the ServerHello in TLS 1.2 and in EncryptedExtensions
    // in TLS 1.3, so both versions are tried.
    for (const char* tls : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(tls);
        for (const char* name : {"strict.test", "strict-set.test"}) {
            auto r = s_client(proxy->port(), name, {tls, "-alpn", "spdy/3,xmpp-client"});
            EXPECT_NE((r.out + r.err).find("no application protocol"), std::string::npos) << r.out << r.err;
            EXPECT_EQ(r.out.find("ALPN protocol:"), std::string::npos) << r.out;
        }
        auto lenient = s_client(proxy->port(), "lenient.test", {tls, "-alpn", "spdy/3,xmpp-client"});
        EXPECT_NE(lenient.out.find("No ALPN negotiated"), std::string::npos) << lenient.out << lenient.err;
        EXPECT_EQ(lenient.out.find("ALPN protocol:"), std::string::npos) << lenient.out;
        // Not being strict must not switch negotiation off: http/1.1 is on the route's list and is
        // picked although the client prefers spdy/3.
        auto listed = s_client(proxy->port(), "lenient.test", {tls, "-alpn", "spdy/3,http/1.1"});
        EXPECT_NE(listed.out.find("ALPN protocol: http/1.1"), std::string::npos) << listed.out << listed.err;
    }
}

// The two SNI values differ in case and in a trailing space, and the expected message shows them
// treated as the same name. Route 1's only protocol, h2, is already in the list of route 0, which
// comes first, so route 1 could never be reached.
TEST(AlpnEndToEnd, ConfigurationsThatCannotWorkEndStartup) {
    const std::map<std::string, std::string> base = {
        {"ROUTE_0_SNI", "a.test"},  {"ROUTE_0_MODE", "passthrough"}, {"ROUTE_0_UPSTREAM", "127.0.0.1:9"},
        {"ROUTE_1_SNI", "A.test "}, {"ROUTE_1_MODE", "passthrough"}, {"ROUTE_1_UPSTREAM", "127.0.0.1:9"},
    };
    auto env = base;
    env["ROUTE_0_ALPN_MATCH"] = "h2,http/1.1";
    env["ROUTE_1_ALPN_MATCH"] = "h2";
    auto r = testing::ProxyProcess::run_to_exit(env);
    EXPECT_EQ(r.status.code, 1);
    // The whole of stderr is compared, so any further output during start-up would fail this check
    // too.
    EXPECT_EQ(r.err,
              "Error: ROUTE_1_ALPN_MATCH: ROUTE_0 has the same SNI 'a.test' and matches every protocol listed here "
              "first, so ROUTE_1 would never be chosen\n");
}

}  // namespace
}  // namespace vellumgate
