// Signature requests against the real signer: every algorithm code verified
// with OpenSSL against the certificate's public key, every refusal, and
// datagrams that are not requests at all.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <random>

#include "signer_kit.hpp"

namespace vellumgate::testing {
namespace {

using rsp::RspStatus;
namespace flag = rsp::flag;

rsp::Bytes random_bytes(std::size_t n) {
    rsp::Bytes out(n);
    if (n) RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// Verifies `sig` over `msg` the way a TLS client checks the scheme behind `code`.
bool verify(EVP_PKEY* pub, std::uint8_t code, rsp::ByteView msg, rsp::ByteView sig) {
    static const char* const digests[] = {nullptr,  "SHA256", "SHA384", nullptr,  "SHA256",
                                          "SHA384", "SHA512", "SHA256", "SHA384", "SHA512"};
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit_ex(md.get(), &pctx, digests[code], nullptr, nullptr, pub, nullptr) != 1) return false;
    if (code >= 7) {
        // Salt length exactly the digest length, MGF1 with the same hash.
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, digests[code], nullptr) != 1)
            return false;
    } else if (code >= 4) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
    }
    bool ok = EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    ERR_clear_error();
    return ok;
}

std::uint16_t status_of(const rsp::RspMessage& m) {
    return m.payload.size() >= 2 ? static_cast<std::uint16_t>(m.payload[0] << 8 | m.payload[1]) : 0;
}

TEST(SignerSign, EveryAlgorithmCodeVerifiesAgainstTheCertificate) {
    SignerKit& k = kit();
    struct Case {
        std::uint8_t code;
        const IssuedCert* cert;
    } cases[] = {{1, &k.p256}, {2, &k.p384}, {3, &k.ed25519}, {4, &k.rsa}, {5, &k.rsa},
                 {6, &k.rsa},  {7, &k.rsa},  {8, &k.rsa},     {9, &k.rsa}};
    UdpPeer peer(k.signer->endpoint());
    for (const Case& c : cases) {
        SCOPED_TRACE(rsp::algorithm_name(c.code));
        // What TLS 1.3 signs: 64 spaces, a context string, a transcript hash.
        rsp::Bytes msg(64, 0x20);
        for (char ch : std::string_view("TLS 1.3, server CertificateVerify")) msg.push_back(static_cast<std::uint8_t>(ch));
        msg.push_back(0);
        rsp::Bytes hash = random_bytes(48);
        msg.insert(msg.end(), hash.begin(), hash.end());

        std::uint64_t id = peer.fresh_id();
        auto reply = peer.ask(0, c.code, c.cert->certificate_id, {}, msg, id);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->flags, flag::RESPONSE);
        EXPECT_EQ(reply->request_id, id);
        EXPECT_EQ(reply->certificate_id, c.cert->certificate_id);
        ASSERT_FALSE(reply->payload.empty());
        EvpPkeyPtr pub = c.cert->public_key();
        EXPECT_TRUE(verify(pub.get(), c.code, msg, reply->payload));
        rsp::Bytes other = msg;
        other.back() ^= 1;
        EXPECT_FALSE(verify(pub.get(), c.code, other, reply->payload));
    }
}

TEST(SignerSign, RefusalsCarryTheirStatus) {
    SignerKit& k = kit();
    struct Case {
        const char* name;
        std::uint8_t flags;
        std::uint8_t code;
        std::uint64_t certificate_id;
        RspStatus status;
    } cases[] = {
        {"unknown certificate id", 0, 1, 0x0123456789abcdefULL, RspStatus::UnknownCert},
        {"certificate id 0", 0, 1, 0, RspStatus::UnknownCert},
        {"P-384 code for a P-256 key", 0, 2, k.p256.certificate_id, RspStatus::BadAlgorithm},
        {"ECDSA code for an RSA key", 0, 1, k.rsa.certificate_id, RspStatus::BadAlgorithm},
        {"RSA code for an Ed25519 key", 0, 7, k.ed25519.certificate_id, RspStatus::BadAlgorithm},
        {"Ed25519 code for an Ed448 key", 0, 3, k.ed448.certificate_id, RspStatus::BadAlgorithm},
        {"code 0", 0, 0, k.rsa.certificate_id, RspStatus::BadAlgorithm},
        {"code 10", 0, 10, k.rsa.certificate_id, RspStatus::BadAlgorithm},
        {"code 255", 0, 255, k.p256.certificate_id, RspStatus::BadAlgorithm},
        {"POW flag without CERT", flag::POW, 1, k.p256.certificate_id, RspStatus::Malformed},
    };
    UdpPeer peer(k.signer->endpoint());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t id = peer.fresh_id();
        auto reply = peer.ask(c.flags, c.code, c.certificate_id, {}, bytes_of("message"), id);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->flags & (flag::RESPONSE | flag::ERROR), flag::RESPONSE | flag::ERROR);
        EXPECT_EQ(reply->request_id, id);
        EXPECT_EQ(status_of(*reply), static_cast<std::uint16_t>(c.status));
        EXPECT_FALSE(rsp::decode_error_payload(reply->payload).text.empty());
    }
}

// Builds a raw datagram: a valid request with some bytes changed or cut.
rsp::Bytes request_bytes(std::uint64_t id, std::uint8_t flags = 0) {
    return std::get<rsp::Bytes>(rsp::encode_request(flags, 1, id, kit().p256.certificate_id, {}, bytes_of("hello")));
}

TEST(SignerSign, UndecodableDatagramsGetAnErrorOrSilence) {
    SignerKit& k = kit();
    UdpPeer peer(k.signer->endpoint());
    const std::uint64_t id = 0x1122334455667788ULL;
    struct Case {
        const char* name;
        rsp::Bytes datagram;
        std::optional<RspStatus> status;  // nothing: no reply at all
    };
    rsp::Bytes bad_version = request_bytes(id);
    bad_version[0] = 2;
    rsp::Bytes truncated = request_bytes(id);
    truncated.pop_back();
    rsp::Bytes extended = request_bytes(id);
    extended.push_back(0);
    rsp::Bytes huge_lengths = request_bytes(id);
    huge_lengths[20] = huge_lengths[21] = huge_lengths[22] = huge_lengths[23] = 0xff;
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"one byte", {0x01}, std::nullopt},
        {"23 bytes", rsp::Bytes(23, 0x01), std::nullopt},
        {"a reply, not a request", request_bytes(id, flag::RESPONSE), std::nullopt},
        {"an error reply", request_bytes(id, flag::RESPONSE | flag::ERROR), std::nullopt},
        {"version 2", bad_version, RspStatus::BadVersion},
        {"truncated payload", truncated, RspStatus::Malformed},
        {"trailing byte", extended, RspStatus::Malformed},
        {"lengths past the end", huge_lengths, RspStatus::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.send(c.datagram);
        // A valid request right behind it: the signer handles datagrams in
        // order, so the first datagram back tells whether it answered the
        // first one.
        std::uint64_t probe = peer.fresh_id();
        peer.send(request_bytes(probe));
        auto first = peer.receive(std::chrono::seconds(5));
        ASSERT_TRUE(first);
        auto decoded = rsp::decode_message(*first);
        ASSERT_TRUE(std::holds_alternative<rsp::RspMessage>(decoded));
        const auto& m = std::get<rsp::RspMessage>(decoded);
        if (!c.status) {
            EXPECT_EQ(m.request_id, probe);
            EXPECT_EQ(m.flags, flag::RESPONSE);
            continue;
        }
        EXPECT_EQ(m.request_id, id);
        EXPECT_EQ(m.flags, flag::RESPONSE | flag::ERROR);
        EXPECT_EQ(status_of(m), static_cast<std::uint16_t>(*c.status));
        auto probe_reply = peer.await_reply(probe, std::chrono::seconds(5));
        ASSERT_TRUE(probe_reply);
        EXPECT_EQ(probe_reply->flags, flag::RESPONSE);
    }
}

TEST(SignerSign, GarbageModesAnswerWithUnusableReplies) {
    SignerKit& k = kit();
    const rsp::Bytes msg = random_bytes(100);
    EvpPkeyPtr pub = k.p256.public_key();
    for (const char* mode : {"datagram", "signature"}) {
        SCOPED_TRACE(mode);
        auto signer = SignerProcess::start(k.args({"--listen", "127.0.0.1:0", "--garbage", mode}));
        UdpPeer peer(signer->endpoint());
        const std::uint64_t id = peer.fresh_id();
        peer.send(std::get<rsp::Bytes>(rsp::encode_request(0, 1, id, k.p256.certificate_id, {}, msg)));
        auto datagram = peer.receive(std::chrono::seconds(5));
        ASSERT_TRUE(datagram);
        auto decoded = rsp::decode_message(*datagram);
        if (std::string_view(mode) == "datagram") {
            // Random bytes: at best a message that answers some other request.
            auto* m = std::get_if<rsp::RspMessage>(&decoded);
            EXPECT_TRUE(!m || m->request_id != id);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<rsp::RspMessage>(decoded));
        const auto& reply = std::get<rsp::RspMessage>(decoded);
        EXPECT_EQ(reply.flags, flag::RESPONSE);
        EXPECT_EQ(reply.request_id, id);
        ASSERT_FALSE(reply.payload.empty());
        EXPECT_FALSE(verify(pub.get(), 1, msg, reply.payload));
    }
}

TEST(SignerSign, RandomDatagramsNeitherCrashNorStopTheSigner) {
    SignerKit& k = kit();
    UdpPeer peer(k.signer->endpoint());
    std::mt19937_64 rng(20261215);
    for (int i = 0; i < 3000; ++i) {
        // Mostly header-sized inputs with plausible first bytes, so the
        // length and flag paths are reached, not just "too short".
        std::size_t len = rng() % 3 == 0 ? rng() % 2048 : 24 + rng() % 40;
        rsp::Bytes d(len);
        for (auto& b : d) b = static_cast<std::uint8_t>(rng());
        if (len > 3 && rng() % 2) {
            d[0] = 1;
            d[1] &= static_cast<std::uint8_t>(~flag::RESPONSE);
        }
        if (len >= 24 && rng() % 2) {
            std::size_t rest = len - 24;
            std::size_t t = rest ? rng() % (rest + 1) : 0;
            d[20] = static_cast<std::uint8_t>(t >> 8);
            d[21] = static_cast<std::uint8_t>(t);
            d[22] = static_cast<std::uint8_t>((rest - t) >> 8);
            d[23] = static_cast<std::uint8_t>(rest - t);
        }
        peer.send(d);
        if (i % 200 == 199) {
            // Pace the burst so that the signer's queue never overflows.
            auto reply = peer.ask(0, 1, k.p256.certificate_id, {}, bytes_of("still there?"));
            ASSERT_TRUE(reply) << "after " << i + 1 << " datagrams";
            EXPECT_EQ(reply->flags, flag::RESPONSE);
        }
    }
    EXPECT_TRUE(k.signer->running());
}

}  // namespace
}  // namespace vellumgate::testing
