// Limits on the terminate path through the real binary, against a signer
// that never answers (a UDP peer that counts what it receives): a handshake
// closed at its deadline, a client leaving during its signature stopping the
// exchange, the cap on signatures in flight failing a handshake at once, and
// the cap on a worker's async jobs making handshakes wait their turn.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "common/net.hpp"
#include "e2e_support.hpp"
#include "support/loopback.hpp"
#include "support/rsp_peer.hpp"
#include "support/test_pki.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::KeyType;

// A signer that receives and never answers.
testing::RspPeer::Script silent() {
    return [](const std::vector<rsp::Bytes>&) { return std::vector<rsp::Bytes>{}; };
}

std::map<std::string, std::string> terminate_env(const testing::IssuedCert& cert, const testing::RspPeer& signer,
                                                 const testing::TcpUpstream& upstream) {
    return {{"ROUTE_0_SNI", "localhost"},
            {"ROUTE_0_MODE", "terminate"},
            {"ROUTE_0_UPSTREAM", upstream.address()},
            {"ROUTE_0_CERT", cert.chain_pem.string()},
            {"ROUTE_0_SIGNER", format_endpoint(signer.endpoint())}};
}

// A TLS client that sends its ClientHello and then waits: it never reads
// the server's answer, so its handshake stays where the proxy left it.
struct HelloOnlyClient {
    SslCtxPtr ctx{SSL_CTX_new(TLS_client_method())};
    SslPtr ssl;
    testing::Fd fd;

    explicit HelloOnlyClient(std::uint16_t port) : fd(testing::connect_loopback(port)) {}
    void send_hello() {
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        ssl.reset(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd.get());
        SSL_set_tlsext_host_name(ssl.get(), "localhost");
        ASSERT_EQ(SSL_connect(ssl.get()), -1);
        ASSERT_EQ(SSL_get_error(ssl.get(), -1), SSL_ERROR_WANT_READ);
    }
};

// The line of `proxy`'s output after line `from` that contains `needle`.
std::optional<std::string> next_line(testing::ProxyProcess& proxy, std::string_view needle, std::size_t& from) {
    return proxy.wait_for_next_line(needle, 15s, from);
}

TEST(LimitsEndToEnd, StalledHandshakeIsClosedAtItsDeadline) {
    testing::TcpUpstream upstream;
    testing::RspPeer signer(silent());
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    auto env = terminate_env(cert, signer, upstream);
    // The signer's whole budget is the deadline itself (the shortest one
    // allowed); the hello comes late, so the deadline (counted from the
    // accept) passes well before the exchange would time out.
    env["SIGNER_TIMEOUT_MS"] = "1000";
    env["SIGNER_RETRIES"] = "0";
    env["TLS_HANDSHAKE_TIMEOUT_SECS"] = "1";
    auto proxy = testing::start_proxy(env);

    HelloOnlyClient client(proxy->port());
    const auto connected = Clock::now();
    ASSERT_EQ(testing::wait_metric(proxy->metrics_port(), "vellumgate_open_connections", 1), 1);
    std::this_thread::sleep_for(500ms);  // the late hello: part of the scenario, not a wait for an event
    client.send_hello();
    ASSERT_TRUE(signer.wait_for(1));

    // The proxy closes the connection: everything it sent is read and dropped.
    auto rest = testing::read_to_end(client.fd.get(), Clock::now() + 15s);
    const auto closed = Clock::now();
    ASSERT_TRUE(rest.eof || rest.error != 0) << "the proxy kept the stalled handshake open";
    EXPECT_GE(closed - connected, 900ms);

    std::size_t from = 0;
    auto line = next_line(*proxy, "connection ended", from);
    ASSERT_TRUE(line) << proxy->out();
    EXPECT_NE(line->find("TLS handshake with 127.0.0.1:"), std::string::npos) << *line;
    EXPECT_NE(line->find("TLS handshake timed out after 1s"), std::string::npos) << *line;
    ASSERT_EQ(testing::wait_metric(proxy->metrics_port(), "vellumgate_route_handshake_errors_total", 1), 1);
    const std::string doc = testing::scrape(proxy->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_handshakes_total"), 0) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_open_connections"), 0) << doc;
    EXPECT_EQ(signer.received().size(), 1u);
}

TEST(LimitsEndToEnd, ClientLeavingDuringItsSignatureSendsOneDatagram) {
    testing::TcpUpstream upstream;
    testing::RspPeer signer(silent());
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    auto env = terminate_env(cert, signer, upstream);
    // Without the cancel, two retransmissions would follow 300 and 600 ms
    // after the first datagram.
    env["SIGNER_TIMEOUT_MS"] = "300";
    env["SIGNER_RETRIES"] = "2";
    auto proxy = testing::start_proxy(env);

    std::size_t from = 0;
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "end of stream");
        const std::size_t before = signer.received().size();
        HelloOnlyClient client(proxy->port());
        client.send_hello();
        ASSERT_TRUE(signer.wait_for(before + 1));
        const auto first_sent = Clock::now();
        if (reset) {
            testing::reset_close(client.fd);
        } else {
            client.fd.reset();
        }

        auto line = next_line(*proxy, "connection ended", from);
        ASSERT_TRUE(line) << proxy->out();
        EXPECT_NE(line->find("TLS handshake with 127.0.0.1:"), std::string::npos) << *line;
        EXPECT_NE(line->find("client went away while the signature was pending"), std::string::npos) << *line;
        // Nothing to wait for but the absence of the retransmissions: past
        // the time the last one would have gone out.
        EXPECT_FALSE(signer.wait_for(before + 2, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     first_sent + 900ms - Clock::now())))
            << "retransmissions went on after the client left";
        EXPECT_EQ(signer.received().size(), before + 1);
    }
    const std::string doc = testing::scrape(proxy->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_handshake_errors_total"), 2) << doc;
    // The signer did nothing wrong: requests sent, no sign error.
    EXPECT_EQ(testing::metric(doc, "vellumgate_sign_requests_total"), 2) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_sign_errors_total"), 0) << doc;
}

TEST(LimitsEndToEnd, HandshakeBeyondTheInFlightCapFailsAtOnceWithoutADatagram) {
    testing::TcpUpstream upstream;
    testing::RspPeer signer(silent());
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    auto env = terminate_env(cert, signer, upstream);
    env["SIGNER_MAX_IN_FLIGHT"] = "1";
    env["SIGNER_TIMEOUT_MS"] = "10000";
    env["SIGNER_RETRIES"] = "0";
    auto proxy = testing::start_proxy(env);

    // The first handshake holds the one slot: its signature never comes.
    HelloOnlyClient first(proxy->port());
    first.send_hello();
    ASSERT_TRUE(signer.wait_for(1));

    // The second fails at once (the first's exchange has 10 s left).
    auto second = testing::tls_roundtrip(proxy->port(), 0, "", "ping", 9);
    EXPECT_FALSE(second.ok);
    std::size_t from = 0;
    auto line = next_line(*proxy, "connection ended", from);
    ASSERT_TRUE(line) << proxy->out();
    EXPECT_NE(line->find("TLS handshake with 127.0.0.1:"), std::string::npos) << *line;
    EXPECT_NE(line->find("too many signatures in flight (SIGNER_MAX_IN_FLIGHT=1)"), std::string::npos) << *line;
    const std::string doc = testing::scrape(proxy->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_sign_errors_total"), 1) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_handshake_errors_total"), 1) << doc;
    EXPECT_EQ(signer.received().size(), 1u);
}

// One worker whose pool holds two jobs: five handshakes at once all
// complete, and the signer never has more than two signatures outstanding
// (a paused job is a signature waiting; the others wait for a job, not the
// signer). The signer answers each request on its first retransmission, so
// every signature stays outstanding for one SIGNER_TIMEOUT_MS.
TEST(LimitsEndToEnd, HandshakesBeyondTheWorkersJobsWaitTheirTurn) {
    testing::TcpUpstream upstream;
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    auto key = cert.private_key();
    std::set<std::uint64_t> asked, answered;  // the peer's thread only
    std::atomic<std::size_t> most_outstanding{0};
    testing::RspPeer signer([&](const std::vector<rsp::Bytes>& history) -> std::vector<rsp::Bytes> {
        auto decoded = rsp::decode_message(history.back());
        auto* m = std::get_if<rsp::RspMessage>(&decoded);
        if (!m) return {};
        if (asked.insert(m->request_id).second) {
            most_outstanding = std::max(most_outstanding.load(), asked.size() - answered.size());
            return {};
        }
        if (!answered.insert(m->request_id).second) return {};
        return {testing::reply_to(history.back(), rsp::flag::RESPONSE,
                                  testing::sign_with(key.get(), m->algorithm, m->payload), m->certificate_id)};
    });
    auto env = terminate_env(cert, signer, upstream);
    env["SIGNER_JOBS_PER_WORKER"] = "2";
    env["SIGNER_TIMEOUT_MS"] = "300";
    env["SIGNER_RETRIES"] = "3";
    auto proxy = testing::start_proxy(env, "0");
    ASSERT_NE(proxy->out().find("workers=1"), std::string::npos) << proxy->out();

    constexpr int clients = 5;
    std::vector<std::future<testing::TlsClientResult>> results;
    for (int i = 0; i < clients; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            return testing::tls_roundtrip(proxy->port(), TLS1_3_VERSION, "", "ping", 9);
        }));
    }
    for (auto& f : results) {
        auto r = f.get();
        EXPECT_TRUE(r.ok) << r.error << "\n" << proxy->out();
        EXPECT_EQ(r.reply, "echo:ping");
    }
    EXPECT_EQ(most_outstanding.load(), 2u);
    const std::string doc = testing::scrape(proxy->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_handshakes_total"), clients) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_sign_errors_total"), 0) << doc;
}

// A handshake waiting for a job still ends at its deadline, and gives its
// place up: after it, the next handshake gets the job.
TEST(LimitsEndToEnd, HandshakeWaitingForAJobEndsAtItsDeadline) {
    testing::TcpUpstream upstream;
    testing::RspPeer signer(silent());
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    auto env = terminate_env(cert, signer, upstream);
    env["SIGNER_JOBS_PER_WORKER"] = "1";
    env["SIGNER_TIMEOUT_MS"] = "1000";
    env["SIGNER_RETRIES"] = "0";
    env["TLS_HANDSHAKE_TIMEOUT_SECS"] = "1";
    auto proxy = testing::start_proxy(env, "0");
    ASSERT_NE(proxy->out().find("workers=1"), std::string::npos) << proxy->out();

    HelloOnlyClient holder(proxy->port());  // its signature holds the one job
    holder.send_hello();
    ASSERT_TRUE(signer.wait_for(1));
    HelloOnlyClient queued(proxy->port());
    queued.send_hello();
    auto rest = testing::read_to_end(queued.fd.get(), Clock::now() + 15s);
    ASSERT_TRUE(rest.eof || rest.error != 0) << "the queued handshake was kept open";

    const std::string queued_peer = "TLS handshake with 127.0.0.1:" + std::to_string(testing::local_port(queued.fd.get()));
    std::optional<std::string> line;
    for (std::size_t from = 0; (line = next_line(*proxy, "connection ended", from));) {
        if (line->find(queued_peer) != std::string::npos) break;
    }
    ASSERT_TRUE(line) << proxy->out();
    EXPECT_NE(line->find("TLS handshake timed out after 1s"), std::string::npos) << *line;

    // The queue is not stuck: a new handshake gets the job and asks the
    // signer. (The queued one may have had the job for the moment between
    // the holder's deadline and its own, and asked the signer once too.)
    auto held = testing::read_to_end(holder.fd.get(), Clock::now() + 15s);
    ASSERT_TRUE(held.eof || held.error != 0);
    const std::size_t before = signer.received().size();
    EXPECT_TRUE(before == 1 || before == 2) << before;
    HelloOnlyClient next(proxy->port());
    next.send_hello();
    EXPECT_TRUE(signer.wait_for(before + 1)) << proxy->out();
    EXPECT_EQ(signer.received().size(), before + 1);
}

}  // namespace
}  // namespace vellumgate
