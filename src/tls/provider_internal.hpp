// Shared between the provider's registration, key management and signature
// halves. Nothing here is visible outside src/tls/provider*.cpp.
#pragma once

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/evp.h>

#include <memory>

#include "tls/signing_key.hpp"
#include "tls/signature_check.hpp"

namespace vellumgate::provider {

// Parameters only our own key creation passes to import.
inline constexpr const char* PARAM_PUBLIC_KEY = "vellumgate-public-key";
inline constexpr const char* PARAM_SIGNING_KEY = "vellumgate-signing-key";

// Reason code of every error the provider raises.
inline constexpr std::uint32_t REASON_REMOTE_SIGNING = 1;
inline constexpr const char* REASON_REMOTE_SIGNING_TEXT = "remote signing failed";

enum class Family { Rsa, Ec, Ed25519 };

// One key object of our key management.
struct Key {
    Family family;
    EVP_PKEY* pub = nullptr;                    // owned; default provider
    std::shared_ptr<RemoteSigningKey> remote;  // null for a public key imported for matching
    // Which of its signatures are verified; shared with the checks of the
    // sign calls in flight.
    std::shared_ptr<SignatureSampler> checks = std::make_shared<SignatureSampler>();
};

// Raises `text` on the calling thread's OpenSSL error queue.
void raise_error(const char* func, const char* text);

extern const OSSL_DISPATCH KEYMGMT_RSA[];
extern const OSSL_DISPATCH KEYMGMT_EC[];
extern const OSSL_DISPATCH KEYMGMT_ED25519[];
extern const OSSL_DISPATCH SIGNATURE[];

using FnPtr = void (*)(void);
template <class F>
constexpr FnPtr fn(F* f) {
    return reinterpret_cast<FnPtr>(f);
}

}  // namespace vellumgate::provider
