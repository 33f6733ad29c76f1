// An OpenSSL provider whose keys have no private half: the public half comes
// from the certificate and every signature goes to the route's signer
// through the key's `RemoteSigningKey`.
//
// libssl finds our signature implementation because the key belongs to our
// key management; everything else (digests, key exchange, ciphers) keeps
// coming from OpenSSL's default provider.
#pragma once

#include <memory>

#include "common/error.hpp"
#include "common/openssl_ptr.hpp"

namespace vellumgate {

class RemoteSigningKey;

inline constexpr const char* REMOTE_KEY_PROVIDER = "vellumgate";

// Registers and loads the provider beside OpenSSL's default one, once per
// process. Every later call returns the first outcome.
Status ensure_remote_key_provider();

// A key of our provider: `public_key` (any provider) gives the public half,
// `signer` makes the signatures. The key holds `signer` for its lifetime.
Result<EvpPkeyPtr> make_remote_pkey(EVP_PKEY* public_key, const std::shared_ptr<RemoteSigningKey>& signer);

// The text of one OpenSSL error queue, oldest first, joined by ": ". A
// remote-signing error shows as its own text; other entries as their
// reason, with any detail text in parentheses.
std::string drain_tls_errors();

}  // namespace vellumgate
