// A certified key: a certificate chain bound to the signing key whose private
// half lives at the signer. Immutable and shared; a handshake that took one
// keeps it until it finishes, even when the route's certificate rotates.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/openssl_ptr.hpp"

namespace vellumgate {

class RemoteSigningKey;

struct CertifiedKey {
    // DER certificates, leaf first, exactly as loaded or fetched.
    std::vector<std::vector<std::uint8_t>> chain;
    std::uint64_t certificate_id = 0;
    std::shared_ptr<RemoteSigningKey> signing_key;

    // The same chain and key as OpenSSL objects, ready to install on an SSL.
    X509Ptr leaf;
    std::vector<X509Ptr> intermediates;
    EvpPkeyPtr pkey;  // public half only; signatures go to the signer
};

}  // namespace vellumgate

#include <string>

#include "common/error.hpp"
#include "metrics/registry.hpp"
#include "remote_key/config.hpp"

namespace vellumgate {

using DerChain = std::vector<std::vector<std::uint8_t>>;

// Reads the CERTIFICATE blocks of a PEM file, in file order.
Result<DerChain> load_chain_file(const std::string& path);

struct BuiltCertifiedKey {
    std::shared_ptr<const CertifiedKey> key;
    std::uint64_t certificate_id = 0;
};

// Binds `chain` to a new signing key that signs through the route's signer
// with the leaf's own certificate id. Fails for unparsable leaves and
// unsupported key kinds.
Result<BuiltCertifiedKey> build_certified_key(DerChain chain, const RemoteKeyConfig& config,
                                              std::shared_ptr<RouteMetrics> metrics);

}  // namespace vellumgate
