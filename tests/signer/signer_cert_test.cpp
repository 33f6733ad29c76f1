// Certificate queries against the real signer: lookup by name, wildcard and
// id, and the proof of work demanded with --pow-bits.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>

#include <optional>

#include "signer_kit.hpp"

namespace vellumgate::testing {
namespace {

using rsp::RspStatus;
namespace flag = rsp::flag;

std::uint16_t status_of(const rsp::RspMessage& m) {
    return m.payload.size() >= 2 ? static_cast<std::uint16_t>(m.payload[0] << 8 | m.payload[1]) : 0;
}

// Checks a successful certificate reply against the certificate expected.
void expect_chain_of(const rsp::RspMessage& reply, const IssuedCert& cert) {
    EXPECT_EQ(reply.flags, flag::RESPONSE | flag::CERT);
    EXPECT_EQ(reply.certificate_id, cert.certificate_id);
    auto chain = rsp::decode_chain_payload(reply.payload);
    ASSERT_TRUE(std::holds_alternative<std::vector<rsp::Bytes>>(chain));
    EXPECT_EQ(std::get<std::vector<rsp::Bytes>>(chain), cert.chain_der);
}

TEST(SignerCertQuery, FindsCertificatesByNameWildcardAndId) {
    SignerKit& k = kit();
    struct Case {
        const char* host;
        std::uint64_t certificate_id;
        const IssuedCert* expected;  // nullptr: refused with `status`
        RspStatus status = RspStatus::UnknownCert;
    } cases[] = {
        {"rsa.test", 0, &k.rsa},
        {"P384.Test", 0, &k.p384},  // case-insensitive; chain with its intermediate
        {"ed25519.test.", 0, &k.ed25519},  // one trailing dot
        {"ed448.test", 0, &k.ed448},  // served although the proxy cannot use it
        {"x.w.test", 0, &k.p256},  // wildcard
        {"exact.w.test", 0, &k.exact},  // an exact name beats the wildcard
        {"", k.p384.certificate_id, &k.p384},  // by id alone
        {"x.w.test", k.p256.certificate_id, &k.p256},
        {"exact.w.test", k.p256.certificate_id, &k.p256},  // the id picks among the matches
        {"w.test", 0, nullptr},  // a wildcard needs one label
        {"a.b.w.test", 0, nullptr},  // and only one
        {"nothing.test", 0, nullptr},
        {"", 0x0123456789abcdefULL, nullptr},
        {"", 0, nullptr, RspStatus::Malformed},
    };
    UdpPeer peer(k.signer->endpoint());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("host '") + c.host + "' id " + std::to_string(c.certificate_id));
        std::uint64_t id = peer.fresh_id();
        auto reply = peer.ask(flag::CERT, 0, c.certificate_id, {}, bytes_of(c.host), id);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->request_id, id);
        if (c.expected) {
            expect_chain_of(*reply, *c.expected);
        } else {
            EXPECT_EQ(reply->flags & (flag::RESPONSE | flag::ERROR), flag::RESPONSE | flag::ERROR);
            EXPECT_EQ(status_of(*reply), static_cast<std::uint16_t>(c.status));
        }
    }
}

// The smallest nonce whose hash over challenge || nonce has `bits` leading zero bits.
std::uint64_t solve(rsp::ByteView challenge, unsigned bits) {
    rsp::Bytes buf(challenge.begin(), challenge.end());
    buf.resize(challenge.size() + 8);
    // 2^bits tries are expected; 1000 times that is never reached by chance.
    for (std::uint64_t n = 0; n < (1000ULL << bits); ++n) {
        for (int i = 0; i < 8; ++i) buf[challenge.size() + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
        unsigned char h[32];
        SHA256(buf.data(), buf.size(), h);
        unsigned zeros = 0;
        for (unsigned char b : h) {
            if (b) {
                zeros += static_cast<unsigned>(__builtin_clz(b)) - 24;
                break;
            }
            zeros += 8;
        }
        if (zeros >= bits) return n;
    }
    ADD_FAILURE() << "no nonce found";
    return 0;
}

// A nonce whose hash starts with a nonzero byte: fewer than 8 zero bits.
std::uint64_t short_nonce(rsp::ByteView challenge) {
    rsp::Bytes buf(challenge.begin(), challenge.end());
    buf.resize(challenge.size() + 8);
    std::uint64_t n = 0;
    for (; n < 1000; ++n) {
        for (int i = 0; i < 8; ++i) buf[challenge.size() + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
        unsigned char h[32];
        SHA256(buf.data(), buf.size(), h);
        if (h[0] != 0) break;
    }
    return n;
}

TEST(SignerCertQuery, ProofOfWorkIsDemandedCheckedAndSingleUse) {
    SignerKit& k = kit();
    constexpr unsigned BITS = 8;
    auto signer = SignerProcess::start(k.args({"--listen", "127.0.0.1:0", "--pow-bits", std::to_string(BITS)}));
    UdpPeer peer(signer->endpoint());
    const std::string host = "x.w.test";

    auto challenge_from = [&](const std::optional<rsp::RspMessage>& reply) -> rsp::Bytes {
        EXPECT_TRUE(reply);
        if (!reply) return {};
        EXPECT_EQ(reply->flags & (flag::RESPONSE | flag::ERROR), flag::RESPONSE | flag::ERROR);
        auto c = rsp::decode_pow_challenge(reply->payload);
        EXPECT_TRUE(c);
        if (!c) return {};
        EXPECT_EQ(c->difficulty, BITS);
        EXPECT_FALSE(c->challenge.empty());
        return c->challenge;
    };

    // A plain query gets a fresh challenge each time, not the certificate.
    rsp::Bytes challenge = challenge_from(peer.ask(flag::CERT, 0, 0, {}, bytes_of(host)));
    rsp::Bytes second = challenge_from(peer.ask(flag::CERT, 0, 0, {}, bytes_of(host)));
    ASSERT_FALSE(challenge.empty());
    EXPECT_NE(challenge, second);

    std::uint64_t nonce = solve(challenge, BITS);
    rsp::Bytes answer = rsp::encode_pow_answer(challenge, nonce, host);
    std::uint64_t id = peer.fresh_id();
    auto reply = peer.ask(flag::CERT | flag::POW, 0, 0, {}, answer, id);
    ASSERT_TRUE(reply);
    expect_chain_of(*reply, k.p256);

    // A retransmission of the same request is answered again ...
    auto again = peer.ask(flag::CERT | flag::POW, 0, 0, {}, answer, id);
    ASSERT_TRUE(again);
    expect_chain_of(*again, k.p256);
    // ... but another request cannot spend the same solution.
    challenge_from(peer.ask(flag::CERT | flag::POW, 0, 0, {}, answer));

    struct Refused {
        const char* name;
        rsp::Bytes payload;
        RspStatus status;
    } refused[] = {
        {"too few zero bits", rsp::encode_pow_answer(second, short_nonce(second), host),
         RspStatus::PowRequired},
        {"a challenge never issued", rsp::encode_pow_answer(bytes_of("made up"), 0, host), RspStatus::PowRequired},
        {"answer cut inside the nonce", rsp::Bytes(answer.begin(), answer.begin() + 1 + challenge.size() + 4),
         RspStatus::Malformed},
        {"empty answer", {}, RspStatus::Malformed},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        auto m = peer.ask(flag::CERT | flag::POW, 0, 0, {}, r.payload);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->flags & flag::ERROR, flag::ERROR);
        EXPECT_EQ(status_of(*m), static_cast<std::uint16_t>(r.status));
        if (r.status == RspStatus::PowRequired) challenge_from(m);
    }

    // The unused second challenge still works for a lookup by id.
    nonce = solve(second, BITS);
    auto by_id = peer.ask(flag::CERT | flag::POW, 0, k.rsa.certificate_id, {}, rsp::encode_pow_answer(second, nonce, ""));
    ASSERT_TRUE(by_id);
    expect_chain_of(*by_id, k.rsa);
    EXPECT_EQ(signer->stop(), 0);
}

TEST(SignerCertQuery, WithoutPowBitsAQueryCarryingAnAnswerIsServedByItsHost) {
    // The proof is not checked when none is demanded (a proxy may hold on to
    // a challenge from before a restart without --pow-bits).
    SignerKit& k = kit();
    UdpPeer peer(k.signer->endpoint());
    auto reply = peer.ask(flag::CERT | flag::POW, 0, 0, {}, rsp::encode_pow_answer(bytes_of("abc"), 17, "rsa.test"));
    ASSERT_TRUE(reply);
    expect_chain_of(*reply, k.rsa);
}

TEST(SignerCertQuery, AChainTooLargeForOneDatagramIsRefusedNotCut) {
    TestPki pki;
    IssuedCert cert = pki.issue({.key = KeyType::EcdsaP256, .dns_names = {"big.test"}, .with_intermediate = true});
    // The leaf followed by the intermediate again and again: over 64 KiB.
    std::string inter_pem;
    {
        BioPtr bio(BIO_new(BIO_s_mem()));
        const unsigned char* p = cert.chain_der[1].data();
        X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert.chain_der[1].size())));
        ASSERT_TRUE(x && PEM_write_bio_X509(bio.get(), x.get()) == 1);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio.get(), &data);
        inter_pem.assign(data, static_cast<std::size_t>(len));
    }
    std::ifstream in(cert.chain_pem);
    std::string leaf_pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t copies = 65536 / cert.chain_der[1].size() + 1;
    ASSERT_LT(copies, 255u);
    {
        std::ofstream out(cert.chain_pem, std::ios::trunc);
        out << leaf_pem;
        for (std::size_t i = 0; i < copies; ++i) out << inter_pem;
    }
    auto signer = SignerProcess::start(
        {"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key", cert.key_pem.string()});
    UdpPeer peer(signer->endpoint());
    auto reply = peer.ask(flag::CERT, 0, 0, {}, bytes_of("big.test"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(status_of(*reply), static_cast<std::uint16_t>(RspStatus::Internal));
    auto sig = peer.ask(0, 1, cert.certificate_id, {}, bytes_of("msg"));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->flags, flag::RESPONSE);
}

}  // namespace
}  // namespace vellumgate::testing
