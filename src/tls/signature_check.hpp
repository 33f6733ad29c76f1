// Checking what the signer returns before OpenSSL uses it: a signature that
// does not verify with the leaf certificate's public key fails the sign call,
// or, on a route with several signers, moves it on to the next signer.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "tls/signing_key.hpp"

namespace vellumgate {

// Which signatures of one certified key are checked: every RSA signature
// (a faulty RSA signature can leak the key); for ECDSA and Ed25519 the first
// one after the key was made (start-up, or a certificate swap), then one in
// SIGNATURE_SAMPLE. On a route with several signers a signature turned down
// makes the next SIGNATURE_SAMPLE ones due as well, so that a signer
// answering with the wrong key is caught on every request it gets (a check
// that is skipped cannot move the request on to the next signer).
class SignatureSampler {
public:
    static constexpr std::uint64_t SIGNATURE_SAMPLE = 64;
    bool due(KeyKind kind) {
        const std::uint64_t n = signed_.fetch_add(1, std::memory_order_relaxed);
        return kind == KeyKind::Rsa || n % SIGNATURE_SAMPLE == 0 ||
               n < check_all_before_.load(std::memory_order_relaxed);
    }
    void turned_down() {
        check_all_before_.store(signed_.load(std::memory_order_relaxed) + SIGNATURE_SAMPLE,
                                std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint64_t> signed_{0};
    std::atomic<std::uint64_t> check_all_before_{0};
};

// Verifies `signature` over `message` for `scheme` with `pub`. The error reads
// "signature from the signer does not verify with certificate {id}".
Status verify_remote_signature(EVP_PKEY* pub, TlsScheme scheme, std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> signature, std::uint64_t certificate_id);

}  // namespace vellumgate
