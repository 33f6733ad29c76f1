// The signing key of a certified key whose private half lives at the signer:
// the TLS signature schemes the certificate's key can serve, each with the
// RSP algorithm code sent for it, and the signer for the scheme a handshake
// chose.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "metrics/registry.hpp"
#include "remote_key/codec.hpp"
#include "remote_key/config.hpp"
#include "remote_key/signer.hpp"

namespace vellumgate {

enum class KeyKind { Rsa, EcdsaP256, EcdsaP384, Ed25519 };

// TLS signature algorithm family reported for a key.
enum class SigAlg { Rsa, Ecdsa, Ed25519 };

// TLS SignatureScheme code points (RFC 8446, 4.2.3).
enum class TlsScheme : std::uint16_t {
    RsaPkcs1Sha256 = 0x0401,
    RsaPkcs1Sha384 = 0x0501,
    RsaPkcs1Sha512 = 0x0601,
    EcdsaSecp256r1Sha256 = 0x0403,
    EcdsaSecp384r1Sha384 = 0x0503,
    RsaPssRsaeSha256 = 0x0804,
    RsaPssRsaeSha384 = 0x0805,
    RsaPssRsaeSha512 = 0x0806,
    Ed25519 = 0x0807,
};

// "rsa_pss_rsae_sha256" ... (the IANA names, also OpenSSL's sigalgs names).
std::string_view scheme_name(TlsScheme s);
std::string_view key_kind_name(KeyKind k);
std::string_view sig_alg_name(SigAlg a);

struct SchemeEntry {
    TlsScheme scheme;
    rsp::RspAlgorithm algorithm;
};

// The key's schemes in order of preference.
std::span<const SchemeEntry> schemes_for(KeyKind kind);
SigAlg sig_alg_for(KeyKind kind);

class RemoteSigningKey : public std::enable_shared_from_this<RemoteSigningKey> {
public:
    RemoteSigningKey(KeyKind kind, std::shared_ptr<const RemoteKeyConfig> cfg, std::shared_ptr<RouteMetrics> metrics);

    KeyKind kind() const { return kind_; }
    const std::shared_ptr<const RemoteKeyConfig>& cfg() const { return cfg_; }
    std::span<const SchemeEntry> schemes() const { return schemes_; }
    SigAlg sig_alg() const { return sig_alg_; }
    const std::shared_ptr<RouteMetrics>& metrics() const { return metrics_; }

    // The key's preference wins: the first of `schemes` that was offered.
    std::optional<SchemeEntry> choose_scheme(std::span<const TlsScheme> offered) const;
    // The signer for one scheme of this key, if the key has it.
    std::optional<RemoteSigner> signer_for(TlsScheme scheme) const;

    // "rsa_pss_rsae_sha256:...": the scheme list in OpenSSL's sigalgs syntax.
    const std::string& sigalgs_list() const { return sigalgs_list_; }

    // RemoteSigningKey { cfg: ..., schemes: [(rsa_pss_rsae_sha256, RsaPssSha256), ...], sig_alg: RSA, metrics: ... }
    std::string debug() const;

private:
    KeyKind kind_;
    std::shared_ptr<const RemoteKeyConfig> cfg_;
    std::span<const SchemeEntry> schemes_;
    SigAlg sig_alg_;
    std::shared_ptr<RouteMetrics> metrics_;
    std::string sigalgs_list_;
};

}  // namespace vellumgate
