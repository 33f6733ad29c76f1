// The proxy checks what the signer returns: a well-formed signature made
// with another key fails the handshake as a failed sign call that names the
// certificate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "common/net.hpp"
#include "e2e_support.hpp"
#include "support/rsp_peer.hpp"
#include "support/test_pki.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::KeyType;

// Runs one TLS client against a proxy whose certificate and signer hold different keys of the same
// kind, for RSA, P-256 and Ed25519. The client must get no session, and the proxy's log line and
// counters must put the failure on the signature. Each pass starts its own signer and proxy, so
// the counts of 1 belong to that pass alone.
TEST(SignatureCheckEndToEnd, SignatureMadeWithAnotherKeyIsASignError) {
    testing::TcpUpstream upstream;
    for (KeyType key : {KeyType::Rsa2048, KeyType::EcdsaP256, KeyType::Ed25519}) {
        SCOPED_TRACE(testing::key_type_name(key));
        auto served = testing::shared_pki().issue({.key = key});
        testing::UdpSigner signer(testing::generate_key(key));  // same kind, another key
        auto proxy = testing::start_proxy({{"ROUTE_0_SNI", "localhost"},
                                           {"ROUTE_0_MODE", "terminate"},
                                           {"ROUTE_0_UPSTREAM", upstream.address()},
                                           {"ROUTE_0_CERT", served.chain_pem.string()},
                                           {"ROUTE_0_SIGNER", format_endpoint(signer.endpoint())}});
        // The 9 is the length of "echo:ping", the reply a working route would bring.
        auto r = testing::tls_roundtrip(proxy->port(), 0, "", "ping", 9);
        EXPECT_FALSE(r.ok);

        auto line = proxy->wait_for_line("connection ended", 10s);
        ASSERT_TRUE(line) << proxy->out();
        // Sixteen hex digits, zero-padded, and the terminating null make 17.
        char id[17];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(served.certificate_id));
        EXPECT_NE(line->find("TLS handshake with 127.0.0.1:"), std::string::npos) << *line;
        EXPECT_NE(line->find("signature from the signer does not verify with certificate " + std::string(id)),
                  std::string::npos)
            << *line;
        // The scrape below is one snapshot, so it waits until the failed handshake is counted.
        ASSERT_EQ(testing::wait_metric(proxy->metrics_port(), "vellumgate_route_handshake_errors_total", 1), 1);
        const std::string doc = testing::scrape(proxy->metrics_port());
        EXPECT_EQ(testing::metric(doc, "vellumgate_sign_requests_total"), 1) << doc;
        EXPECT_EQ(testing::metric(doc, "vellumgate_sign_errors_total"), 1) << doc;
        // One request and no second try: a signature that does not verify is not asked for again.
        EXPECT_EQ(signer.seen().size(), 1u);
    }
}

}  // namespace
}  // namespace vellumgate
