/*
 * Maps a one-byte algorithm code to OpenSSL settings and signs with them. key_supports() tells
 * whether a key's type, and for ECDSA its curve, fits a code; it has to be asked first, since
 * sign_message() checks just that the code is known. The two keep separate switches over the
 * codes, so a new algorithm must be added to both.
 */
#include "signing.hpp"

#include <openssl/rsa.h>

#include <cstring>

namespace vellumgate::signer {
namespace {

using rsp::RspAlgorithm;

struct Recipe {
    const char* digest;  // nullptr: the algorithm hashes by itself (Ed25519)
    bool pss;
};

// Code 8, for example, is RsaPssSha384 and yields {"SHA384", true}. A code outside the enum
// matches no case and ends in nullopt.
std::optional<Recipe> recipe(std::uint8_t code) {
    switch (static_cast<RspAlgorithm>(code)) {
        case RspAlgorithm::EcdsaP256Sha256: return Recipe{"SHA256", false};
        case RspAlgorithm::EcdsaP384Sha384: return Recipe{"SHA384", false};
        case RspAlgorithm::Ed25519: return Recipe{nullptr, false};
        case RspAlgorithm::RsaPkcs1Sha256: return Recipe{"SHA256", false};
        case RspAlgorithm::RsaPkcs1Sha384: return Recipe{"SHA384", false};
        case RspAlgorithm::RsaPkcs1Sha512: return Recipe{"SHA512", false};
        case RspAlgorithm::RsaPssSha256: return Recipe{"SHA256", true};
        case RspAlgorithm::RsaPssSha384: return Recipe{"SHA384", true};
        case RspAlgorithm::RsaPssSha512: return Recipe{"SHA512", true};
    }
    return std::nullopt;
}

// A key without a group name, or with one too long for the buffer, counts as no match.
bool ec_group_is(EVP_PKEY* key, const char* group) {
    char name[64] = {};
    return EVP_PKEY_get_group_name(key, name, sizeof name, nullptr) == 1 && std::strcmp(name, group) == 0;
}

}  // namespace

bool key_supports(EVP_PKEY* key, std::uint8_t code) {
    switch (code) {
        case 1: return EVP_PKEY_is_a(key, "EC") && ec_group_is(key, "prime256v1");
        case 2: return EVP_PKEY_is_a(key, "EC") && ec_group_is(key, "secp384r1");
        case 3: return EVP_PKEY_is_a(key, "ED25519");
        case 4:
        case 5:
        case 6: return EVP_PKEY_is_a(key, "RSA");
        // A key restricted to PSS (id-RSASSA-PSS) still makes PSS signatures.
        case 7:
        case 8:
        case 9: return EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS");
        default: return false;
    }
}

Result<rsp::Bytes> sign_message(EVP_PKEY* key, std::uint8_t code, rsp::ByteView message) {
    auto r = recipe(code);
    if (!r) return Error("unknown algorithm code " + std::to_string(code));
    // Drops errors left in OpenSSL's per-thread queue by earlier calls, so they are not mistaken
    // for a failure here.
    ERR_clear_error();
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
    if (!md || EVP_DigestSignInit_ex(md.get(), &pctx, r->digest, nullptr, nullptr, key, nullptr) != 1)
        return openssl_error("start signature");
    // Padding applies to RSA keys alone; ECDSA and Ed25519 go straight on to signing.
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS")) {
        bool ok = r->pss ? EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                               EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
                               EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, r->digest, nullptr) == 1
                         : EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
        if (!ok) return openssl_error("set RSA padding");
    }
    std::size_t len = 0;
    // A null output buffer asks for the size. The one-shot call is needed because Ed25519 does not
    // support signing in update steps.
    if (EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()) != 1)
        return openssl_error("size signature");
    rsp::Bytes sig(len);
    if (EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1)
        return openssl_error("sign");
    // The first call gave an upper bound. A DER-encoded P-256 signature can take up to 72 bytes
    // but is often 70 or 71, and the unused tail must not be sent.
    sig.resize(len);
    return sig;
}

}  // namespace vellumgate::signer
