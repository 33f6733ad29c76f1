/*
 * Maps a key kind to the TLS schemes it can sign with, and pairs each scheme with the algorithm
 * code used towards the signer. The tables are constant and their order is the order of
 * preference, which the sigalgs string, the choice of scheme and the debug text all follow. A
 * RemoteSigningKey takes its table once, when it is made; a handshake's scheme then leads through
 * choose_scheme to a RemoteSigner that shares the key's configuration and metrics.
 */
#include "tls/signing_key.hpp"

#include <fmt/format.h>

#include <array>

namespace vellumgate {
namespace {

using rsp::RspAlgorithm;

// PSS stands before PKCS#1 v1.5 because the order decides the choice: TLS 1.3 does not allow
// PKCS#1 v1.5 for handshake signatures, while TLS 1.2 clients may offer nothing else.
constexpr std::array<SchemeEntry, 6> RSA_SCHEMES{{
    {TlsScheme::RsaPssRsaeSha256, RspAlgorithm::RsaPssSha256},
    {TlsScheme::RsaPssRsaeSha384, RspAlgorithm::RsaPssSha384},
    {TlsScheme::RsaPssRsaeSha512, RspAlgorithm::RsaPssSha512},
    {TlsScheme::RsaPkcs1Sha256, RspAlgorithm::RsaPkcs1Sha256},
    {TlsScheme::RsaPkcs1Sha384, RspAlgorithm::RsaPkcs1Sha384},
    {TlsScheme::RsaPkcs1Sha512, RspAlgorithm::RsaPkcs1Sha512},
}};
constexpr std::array<SchemeEntry, 1> P256_SCHEMES{{{TlsScheme::EcdsaSecp256r1Sha256, RspAlgorithm::EcdsaP256Sha256}}};
constexpr std::array<SchemeEntry, 1> P384_SCHEMES{{{TlsScheme::EcdsaSecp384r1Sha384, RspAlgorithm::EcdsaP384Sha384}}};
constexpr std::array<SchemeEntry, 1> ED25519_SCHEMES{{{TlsScheme::Ed25519, RspAlgorithm::Ed25519}}};

}  // namespace

std::string_view scheme_name(TlsScheme s) {
    switch (s) {
        case TlsScheme::RsaPkcs1Sha256: return "rsa_pkcs1_sha256";
        case TlsScheme::RsaPkcs1Sha384: return "rsa_pkcs1_sha384";
        case TlsScheme::RsaPkcs1Sha512: return "rsa_pkcs1_sha512";
        case TlsScheme::EcdsaSecp256r1Sha256: return "ecdsa_secp256r1_sha256";
        case TlsScheme::EcdsaSecp384r1Sha384: return "ecdsa_secp384r1_sha384";
        case TlsScheme::RsaPssRsaeSha256: return "rsa_pss_rsae_sha256";
        case TlsScheme::RsaPssRsaeSha384: return "rsa_pss_rsae_sha384";
        case TlsScheme::RsaPssRsaeSha512: return "rsa_pss_rsae_sha512";
        case TlsScheme::Ed25519: return "ed25519";
    }
    return "unknown";
}

std::string_view key_kind_name(KeyKind k) {
    switch (k) {
        case KeyKind::Rsa: return "RSA";
        case KeyKind::EcdsaP256: return "ECDSA P-256";
        case KeyKind::EcdsaP384: return "ECDSA P-384";
        case KeyKind::Ed25519: return "Ed25519";
    }
    return "unknown";
}

std::string_view sig_alg_name(SigAlg a) {
    switch (a) {
        case SigAlg::Rsa: return "RSA";
        case SigAlg::Ecdsa: return "ECDSA";
        case SigAlg::Ed25519: return "ED25519";
    }
    return "unknown";
}

// The spans point into tables with static storage, so they stay valid for as long as a key holds
// them. A value outside the enum gives an empty span.
std::span<const SchemeEntry> schemes_for(KeyKind kind) {
    switch (kind) {
        case KeyKind::Rsa: return RSA_SCHEMES;
        case KeyKind::EcdsaP256: return P256_SCHEMES;
        case KeyKind::EcdsaP384: return P384_SCHEMES;
        case KeyKind::Ed25519: return ED25519_SCHEMES;
    }
    return {};
}

SigAlg sig_alg_for(KeyKind kind) {
    switch (kind) {
        case KeyKind::Rsa: return SigAlg::Rsa;
        case KeyKind::EcdsaP256:
        case KeyKind::EcdsaP384: return SigAlg::Ecdsa;
        case KeyKind::Ed25519: return SigAlg::Ed25519;
    }
    return SigAlg::Rsa;
}

RemoteSigningKey::RemoteSigningKey(KeyKind kind, std::shared_ptr<const RemoteKeyConfig> cfg,
                                   std::shared_ptr<RouteMetrics> metrics)
    : kind_(kind),
      cfg_(std::move(cfg)),
      schemes_(schemes_for(kind)),
      sig_alg_(sig_alg_for(kind)),
      metrics_(std::move(metrics)) {
    // The colon goes in before each name but the first: a P-256 key gives plain
    // "ecdsa_secp256r1_sha256", an RSA key "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:..." with six
    // names.
    for (const auto& e : schemes_) {
        if (!sigalgs_list_.empty()) sigalgs_list_ += ':';
        sigalgs_list_ += scheme_name(e.scheme);
    }
}

// The outer loop runs over the key's own list, so the client's order has no weight. An RSA key
// offered rsa_pkcs1_sha256 and then rsa_pss_rsae_sha384 picks the latter; with no scheme in common
// the result is empty.
std::optional<SchemeEntry> RemoteSigningKey::choose_scheme(std::span<const TlsScheme> offered) const {
    for (const auto& e : schemes_) {
        for (TlsScheme o : offered) {
            if (o == e.scheme) return e;
        }
    }
    return std::nullopt;
}

// A list of one lets choose_scheme do the lookup and supply the algorithm code. A scheme of
// another key kind, such as Ed25519 on an RSA key, gives no signer.
std::optional<RemoteSigner> RemoteSigningKey::signer_for(TlsScheme scheme) const {
    TlsScheme one[] = {scheme};
    auto chosen = choose_scheme(one);
    if (!chosen) return std::nullopt;
    return RemoteSigner(cfg_, chosen->algorithm, metrics_);
}

// Metrics may be null and then print as None; cfg_ is dereferenced without a test, so the key
// needs a configuration.
std::string RemoteSigningKey::debug() const {
    std::string schemes;
    for (const auto& e : schemes_) {
        if (!schemes.empty()) schemes += ", ";
        schemes += fmt::format("({}, {})", scheme_name(e.scheme),
                               rsp::algorithm_name(static_cast<std::uint8_t>(e.algorithm)));
    }
    return fmt::format("RemoteSigningKey {{ cfg: {}, schemes: [{}], sig_alg: {}, metrics: {} }}", cfg_->debug(),
                       schemes, sig_alg_name(sig_alg_), metrics_ ? metrics_->debug() : std::string("None"));
}

}  // namespace vellumgate
