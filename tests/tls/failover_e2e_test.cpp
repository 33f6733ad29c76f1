// Routes with two signers through the real binary: one reference signer
// stops mid-run and handshakes keep completing on the other; a signer that
// answers with another key is passed over for the next.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "common/net.hpp"
#include "e2e_support.hpp"
#include "support/process.hpp"
#include "support/rsp_peer.hpp"
#include "support/signer_process.hpp"
#include "support/test_pki.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;

// Puts two signers behind one route and reads from the proxy's metrics which of them was asked for
// each signature. Both tests start the signers and the upstream before the proxy, because the
// proxy's environment needs their addresses. Client handshakes then move the counters, and a
// scrape taken after them is compared with exact values, so an added or dropped handshake changes
// the expected numbers. One test stops the first signer between two rounds of handshakes; the
// other has it answer with a wrong key from the start.
TEST(FailoverEndToEnd, HandshakesKeepCompletingWhenOneSignerStops) {
    testing::TestPki pki;
    auto cert = pki.issue({.key = testing::KeyType::EcdsaP256});
    // Both signers load the same certificate and key, so a signature from either one fits the
    // route's certificate. Port 0 gives each process a port of its own, which is why the addresses
    // are read back afterwards.
    auto start_signer = [&] {
        return testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key",
                                           cert.key_pem.string()});
    };
    auto first = start_signer();
    auto second = start_signer();
    const std::string a = first->address(), b = second->address();
    testing::TcpUpstream upstream;
    // SIGNER_DOWN_SECS far outlasts the six handshakes after the stop; the exact counts at the end
    // rest on the signer staying down through all of them.
    auto proxy = testing::start_proxy({{"ROUTE_0_SNI", "localhost"},
                                    {"ROUTE_0_UPSTREAM", upstream.address()},
                                    {"ROUTE_0_CERT", cert.chain_pem.string()},
                                    {"ROUTE_0_SIGNER", a + ", " + b},
                                    {"SIGNER_TIMEOUT_MS", "300"},
                                    {"SIGNER_RETRIES", "2"},
                                    {"SIGNER_DOWN_SECS", "60"}});
    // Doubled braces are fmt's escape for a single one. metric() compares the name and labels as a
    // prefix of the sample's line, so label order and quoting must match the exported text
    // exactly.
    auto label = [](const std::string& signer) {
        return fmt::format("{{route=\"0\",sni=\"localhost\",signer=\"{}\"}}", signer);
    };

    for (int i = 0; i < 2; ++i) {
        auto r = testing::tls_roundtrip(proxy->port(), TLS1_3_VERSION, "", "ping", 9);
        ASSERT_TRUE(r.ok) << r.error << "\n" << proxy->out();
    }
    std::string doc = testing::scrape(proxy->metrics_port());
    // metric() returns an empty optional when no sample matches, and that equals no number. The
    // expected 0 for the second signer therefore also shows that its counter is exported before
    // its first use.
    EXPECT_EQ(testing::metric(doc, "vellumgate_signer_requests_total" + label(a)), 2) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_signer_requests_total" + label(b)), 0) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_signer_up" + label(a)), 1) << doc;

    EXPECT_EQ(first->stop(), 0);
    for (int i = 0; i < 6; ++i) {
        auto r = testing::tls_roundtrip(proxy->port(), i % 2 ? TLS1_2_VERSION : TLS1_3_VERSION, "", "ping", 9);
        ASSERT_TRUE(r.ok) << "handshake " << i << ": " << r.error << "\n" << proxy->out();
        EXPECT_EQ(r.reply, "echo:ping");
    }
    // The scrape comes after this line is logged, so that the check of signer_up does not run
    // ahead of the change of state.
    ASSERT_TRUE(proxy->wait_for_line("signer marked down signer=" + a, 10s)) << proxy->out();

    doc = testing::scrape(proxy->metrics_port());
    // Two handshakes before the stop and six after it make 8. The requests split as 2 + 1 = 3 for
    // the stopped signer and 0 + 6 = 6 for the other.
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_handshakes_total"), 8) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_handshake_errors_total"), 0) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_sign_errors_total"), 0) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_signer_up" + label(a)), 0) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_signer_up" + label(b)), 1) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_signer_requests_total" + label(b)), 6) << doc;
    // Down, it is tried last: only the first request after the stop reached it.
    EXPECT_EQ(testing::metric(doc, "vellumgate_signer_requests_total" + label(a)), 3) << doc;
}

TEST(FailoverEndToEnd, ASignerAnsweringWithAnotherKeyIsPassedOver) {
    testing::TestPki pki;
    auto cert = pki.issue({.key = testing::KeyType::EcdsaP256});
    // Answers every request at once, with a valid signature from another key.
    testing::UdpSigner impostor(pki.issue({.key = testing::KeyType::EcdsaP256, .fresh_key = true}).private_key());
    auto good = testing::SignerProcess::start(
        {"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key", cert.key_pem.string()});
    const std::string a = format_endpoint(impostor.endpoint()), b = good->address();
    testing::TcpUpstream upstream;
    // An attempt's timeout far beyond the test's run: only moving on at the
    // turned-down signature gets the second signer asked without a timeout.
    auto proxy = testing::start_proxy({{"ROUTE_0_SNI", "localhost"},
                                    {"ROUTE_0_UPSTREAM", upstream.address()},
                                    {"ROUTE_0_CERT", cert.chain_pem.string()},
                                    {"ROUTE_0_SIGNER", a + "," + b},
                                    {"SIGNER_TIMEOUT_MS", "20000"},
                                    {"SIGNER_RETRIES", "1"}});
    auto label = [](const std::string& signer) {
        return fmt::format("{{route=\"0\",sni=\"localhost\",signer=\"{}\"}}", signer);
    };
    for (int i = 0; i < 3; ++i) {
        auto r = testing::tls_roundtrip(proxy->port(), i % 2 ? TLS1_2_VERSION : TLS1_3_VERSION, "", "ping", 9);
        ASSERT_TRUE(r.ok) << "handshake " << i << ": " << r.error << "\n" << proxy->out();
        EXPECT_EQ(r.reply, "echo:ping");
    }

    std::string doc = testing::scrape(proxy->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_handshake_errors_total"), 0) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_sign_errors_total"), 0) << doc;
    // One error per handshake and no timeout: the turned-down signature itself is what counts
    // against the impostor. The good signer gets three requests, one for each handshake.
    EXPECT_EQ(testing::metric(doc, "vellumgate_signer_errors_total" + label(a)), 3) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_signer_timeouts_total" + label(a)), 0) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_signer_errors_total" + label(b)), 0) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_signer_requests_total" + label(b)), 3) << doc;
    // Three datagrams for three handshakes: the impostor is still asked first each time, and none
    // of its requests is sent twice.
    EXPECT_EQ(impostor.seen().size(), 3u);
}

}  // namespace
}  // namespace vellumgate
