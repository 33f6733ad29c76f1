/*
 * Checks one signature against a public key with OpenSSL, taking the digest and padding from the
 * TLS scheme. A missing key, a setup step OpenSSL refuses and a signature that does not match all
 * end in the same error, so the caller cannot tell them apart. Nothing is kept between calls.
 */
#include "tls/signature_check.hpp"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include "common/openssl_ptr.hpp"

namespace vellumgate {
namespace {

// Ed25519 hashes inside its own algorithm, and OpenSSL wants a null digest for it.
const EVP_MD* digest_of(TlsScheme scheme) {
    switch (scheme) {
        case TlsScheme::RsaPkcs1Sha256:
        case TlsScheme::RsaPssRsaeSha256:
        case TlsScheme::EcdsaSecp256r1Sha256: return EVP_sha256();
        case TlsScheme::RsaPkcs1Sha384:
        case TlsScheme::RsaPssRsaeSha384:
        case TlsScheme::EcdsaSecp384r1Sha384: return EVP_sha384();
        case TlsScheme::RsaPkcs1Sha512:
        case TlsScheme::RsaPssRsaeSha512: return EVP_sha512();
        case TlsScheme::Ed25519: return nullptr;
    }
    return nullptr;
}

bool is_pss(TlsScheme scheme) {
    return scheme == TlsScheme::RsaPssRsaeSha256 || scheme == TlsScheme::RsaPssRsaeSha384 ||
           scheme == TlsScheme::RsaPssRsaeSha512;
}

}  // namespace

Status verify_remote_signature(EVP_PKEY* pub, TlsScheme scheme, std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> signature, std::uint64_t certificate_id) {
    // Failed OpenSSL calls leave entries in the thread's error queue, where a later SSL_get_error
    // could take them for a connection failure.
    auto fail = [&] {
        ERR_clear_error();
        return Error(fmt::format("signature from the signer does not verify with certificate {:016x}", certificate_id));
    };
    if (!pub) return fail();
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return fail();
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, digest_of(scheme), nullptr, pub) != 1) return fail();
    if (is_pss(scheme)) {
        // TLS uses PSS with a salt as long as the digest (RFC 8446, 4.2.3).
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
            return fail();
        }
    }
    // Ed25519 works only with this one-shot form. A mismatch gives 0 and other errors may be
    // negative, hence the test against 1.
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
        return fail();
    }
    return Ok{};
}

}  // namespace vellumgate
