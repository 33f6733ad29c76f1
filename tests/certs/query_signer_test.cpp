// Certificate queries against the reference signer process: the query and
// the signer are written apart, so this checks that both read the protocol
// the same way, proof of work included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certs/query.hpp"
#include "support/signer_process.hpp"
#include "support/test_pki.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::KeyType;
using testing::SignerProcess;

// Each case runs three queries on one signer: by host name, by certificate id alone, and with a
// wrong token.
TEST(QueryAgainstSigner, WithAndWithoutProofOfWork) {
    testing::TestPki pki;
    auto cert = pki.issue({.key = KeyType::EcdsaP256, .dns_names = {"q.test"}, .with_intermediate = true});
    struct Case {
        const char* name;
        std::vector<std::string> extra_args;
    };
    // The second signer demands a 10-bit proof. The expectations are the same for both, so the
    // proof must stay invisible to the caller.
    const Case cases[] = {{"plain", {}}, {"proof of work", {"--pow-bits", "10"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Port 0 lets the system choose; endpoint() then supplies the address to query.
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(),
                                         "--key",    cert.key_pem.string(), "--token", "sekrit"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        auto signer = SignerProcess::start(args);
        RemoteKeyConfig cfg;
        cfg.signer_addr = signer->endpoint();
        cfg.timeout = 2s;
        cfg.retries = 2;
        cfg.token = {'s', 'e', 'k', 'r', 'i', 't'};

        auto r = query_certificate(cfg, "q.test");
        ASSERT_TRUE(r.ok()) << r.error().alternate();
        EXPECT_EQ(r->chain, cert.chain_der);
        EXPECT_EQ(r->certificate_id, cert.certificate_id);

        // By certificate id alone.
        RemoteKeyConfig by_id = cfg;
        // This copy is made before cfg.token is changed below, so it keeps the right token, and
        // the id alone must select the certificate because the host name is empty.
        by_id.certificate_id = cert.certificate_id;
        auto r2 = query_certificate(by_id, "");
        ASSERT_TRUE(r2.ok()) << r2.error().alternate();
        EXPECT_EQ(r2->chain, cert.chain_der);

        cfg.token = {'n', 'o', 'p', 'e'};
        auto denied = query_certificate(cfg, "q.test");
        ASSERT_FALSE(denied.ok());
        // Only the start is compared, since with proof of work the text goes on with "after
        // proof-of-work" before the signer's message.
        EXPECT_EQ(denied.error().alternate().rfind("signer replied UNAUTHORIZED", 0), 0u)
            << denied.error().alternate();
        // The refused query must not have upset the signer: it still has to exit with status 0.
        EXPECT_EQ(signer->stop(), 0);
    }
}

}  // namespace
}  // namespace vellumgate
