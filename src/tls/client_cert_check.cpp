/*
 * Verifies a client's certificate chain during the TLS handshake and later turns the result into
 * an outcome that can be reported. A ClientCertCheck is attached to the SSL first; the verify
 * callback finds it again through the SSL's ex data and records error, depth and subject in it.
 * Once the handshake has ended, outcome() combines that record with the SSL's own state. The
 * remaining helpers read a certificate or hash bytes and share no state with this.
 */
#include "tls/client_cert_check.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include "common/openssl_ptr.hpp"
#include "tls/client_trust.hpp"

namespace vellumgate {
namespace {

constexpr std::size_t MAX_SUBJECT_BYTES = 512;

// Registered once per process, on first use; the static's initialisation is thread-safe. A
// negative index means registration failed, which is why callers test it before use.
int check_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Groups OpenSSL's verify codes into the reported outcomes. Codes not listed, such as a bad
// signature inside the chain, become Invalid.
ClientCertOutcome from_verify_result(long result) {
    switch (result) {
        case X509_V_OK: return ClientCertOutcome::Ok;
        case X509_V_ERR_CERT_HAS_EXPIRED: return ClientCertOutcome::Expired;
        case X509_V_ERR_CERT_NOT_YET_VALID: return ClientCertOutcome::NotYetValid;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED: return ClientCertOutcome::UnknownCa;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return ClientCertOutcome::SelfSigned;
        case X509_V_ERR_INVALID_PURPOSE: return ClientCertOutcome::BadPurpose;
        case X509_V_ERR_CERT_REVOKED: return ClientCertOutcome::Revoked;
        case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED: return ClientCertOutcome::ChainTooLong;
        default: return ClientCertOutcome::Invalid;
    }
}

}  // namespace

// Only the pointer is stored, so `check` must stay alive for as long as the SSL may run the
// verifier.
void attach_client_cert_check(SSL* ssl, ClientCertCheck* check) {
    if (check_index() >= 0) SSL_set_ex_data(ssl, check_index(), check);
}

// Returns 1 to accept the chain and 0 to refuse it. The verdict does not depend on a check being
// attached; without one, nothing is recorded.
int verify_client_chain(X509_STORE_CTX* ctx, void*) noexcept {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = ssl && check_index() >= 0 ? static_cast<ClientCertCheck*>(SSL_get_ex_data(ssl, check_index()))
                                            : nullptr;
    int ok;
    // The chain as sent (leaf first): refused unexamined when too long.
    const STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
    if (sent && static_cast<std::size_t>(sk_X509_num(sent)) > MAX_CLIENT_CHAIN_CERTS) {
        // X509_verify_cert does not run on this path, so depth and error are set by hand for the
        // code below to read. Depths count from 0 at the leaf, so with a limit of N the first
        // certificate over it has depth N.
        X509_STORE_CTX_set_error_depth(ctx, static_cast<int>(MAX_CLIENT_CHAIN_CERTS));
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        ok = 0;
    } else {
        // X509_verify_cert can also return a negative value for internal errors; that counts as a
        // refusal.
        ok = X509_verify_cert(ctx) > 0 ? 1 : 0;
    }
    if (check) {
        try {
            check->verified = true;
            check->verify_result = X509_STORE_CTX_get_error(ctx);
            check->error_depth = X509_STORE_CTX_get_error_depth(ctx);
            if (const X509* leaf = X509_STORE_CTX_get0_cert(ctx)) check->subject = certificate_subject(leaf);
        } catch (...) {
            // Copying the subject allocates and may throw. An exception must not travel through
            // OpenSSL's C frames, so the handshake is refused instead.
            return 0;
        }
    }
    return ok;
}

// Returns nullopt when the failure says nothing about the client's certificate. The order matters:
// a finished handshake is judged from the SSL, because on resumption the verifier has not run and
// the fields here are unset.
std::optional<ClientCertOutcome> ClientCertCheck::outcome(const SSL* ssl, bool handshake_ok,
                                                          unsigned long failure_code) const {
    if (handshake_ok) {
        // A resumed session brings its certificate and its verify result.
        if (!SSL_get0_peer_certificate(ssl)) return ClientCertOutcome::None;
        return from_verify_result(SSL_get_verify_result(ssl));
    }
    if (verified) {
        // The verifier passed it and something later failed the handshake
        // (the client's CertificateVerify, or the client left).
        if (verify_result == X509_V_OK) return std::nullopt;
        return from_verify_result(verify_result);
    }
    // Failed while reading the client's Certificate message.
    if (SSL_get_state(ssl) != TLS_ST_SR_CERT) return std::nullopt;
    // Reason numbers are unique only within one library, so the library is checked before the
    // reason is compared.
    if (ERR_GET_LIB(failure_code) == ERR_LIB_SSL) {
        switch (ERR_GET_REASON(failure_code)) {
            case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE: return ClientCertOutcome::Missing;
            case SSL_R_EXCESSIVE_MESSAGE_SIZE: return ClientCertOutcome::TooLarge;
            default: break;
        }
    }
    if (failure_code == 0) return std::nullopt;  // the client left
    return ClientCertOutcome::Malformed;
}

std::string ClientCertCheck::reason() const {
    if (!verified) return "no certificate verified";
    // For an expired leaf this reads "certificate has expired (depth 0)".
    return fmt::format("{} (depth {})", X509_verify_cert_error_string(verify_result), error_depth);
}

std::string certificate_subject(const X509* cert) {
    const X509_NAME* name = X509_get_subject_name(cert);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !name) return {};
    // RFC 2253 style prints the last name component first, as in "CN=a,O=Example". Dropping
    // ESC_MSB leaves UTF-8 as it is, so "é" is not written as \C3\A9.
    if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    if (n <= 0 || !data) return {};
    std::string out(data, static_cast<std::size_t>(n));
    if (out.size() > MAX_SUBJECT_BYTES) out.resize(MAX_SUBJECT_BYTES);
    return out;
}

std::optional<std::string> certificate_common_name(const X509* cert) {
    const X509_NAME* name = X509_get_subject_name(cert);
    if (!name) return std::nullopt;
    // Each search resumes after the index it is given, and -1 starts at the first entry. With
    // common names at entries 1 and 3, index runs 1, 3, -1 and `last` ends as 3.
    int index = -1;
    int last = -1;
    while ((index = X509_NAME_get_index_by_NID(name, NID_commonName, index)) >= 0) last = index;
    if (last < 0) return std::nullopt;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0 || !utf8) return std::nullopt;
    // Built from the length, so a NUL byte inside the name is kept and does not cut it short.
    std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

std::vector<std::uint8_t> certificate_der(const X509* cert) {
    const int n = i2d_X509(cert, nullptr);
    if (n <= 0) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    // The first call only measured; this one writes and advances the pointer, hence the separate
    // p.
    unsigned char* p = out.data();
    if (i2d_X509(cert, &p) != n) return {};
    return out;
}

std::array<std::uint8_t, 32> sha256_of(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, 32> out{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

}  // namespace vellumgate
