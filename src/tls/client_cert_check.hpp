// One handshake's client-certificate check: what the verifier saw and said,
// recorded by the route's verification callback, and the outcome of the
// whole handshake as far as the client certificate goes.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/registry.hpp"

namespace vellumgate {

struct ClientCertCheck {
    bool verified = false;  // a chain reached the verifier
    long verify_result = 0;  // X509_V_OK or the verifier's error
    int error_depth = 0;
    std::string subject;  // of the leaf the client sent, RFC 2253 form

    // The outcome once the handshake has ended (`handshake_ok`), given the
    // first OpenSSL error code of a failed handshake; none when the failure
    // had nothing to do with the client certificate.
    std::optional<ClientCertOutcome> outcome(const SSL* ssl, bool handshake_ok, unsigned long failure_code) const;
    // "certificate has expired (depth 0)": the verifier's reason.
    std::string reason() const;
};

// Lets the route's verification callback record into `check` for the
// handshakes of `ssl` (`check` must outlive the handshake).
void attach_client_cert_check(SSL* ssl, ClientCertCheck* check);

// The verification callback of routes that check client certificates:
// refuses chains over MAX_CLIENT_CHAIN_CERTS, then runs OpenSSL's verifier.
int verify_client_chain(X509_STORE_CTX* ctx, void* arg) noexcept;

// The subject of `cert`, RFC 2253 form, at most 512 bytes.
std::string certificate_subject(const X509* cert);
// The last common name of `cert`'s subject, as UTF-8; none without one.
std::optional<std::string> certificate_common_name(const X509* cert);
// The DER bytes of `cert` and their SHA-256 digest.
std::vector<std::uint8_t> certificate_der(const X509* cert);
std::array<std::uint8_t, 32> sha256_of(const std::vector<std::uint8_t>& bytes);

}  // namespace vellumgate
