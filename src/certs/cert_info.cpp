/*
 * Hashes or parses a single DER certificate; the functions share no state.
 */
#include "certs/cert_info.hpp"

#include <openssl/asn1.h>
#include <ctime>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "common/openssl_ptr.hpp"

namespace vellumgate {

std::uint64_t certificate_id(std::span<const std::uint8_t> der) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), digest);
    std::uint64_t id = 0;
    // The first digest byte ends up highest: 01 02 03 04 05 06 07 08 gives 0x0102030405060708.
    for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
    return id;
}

std::optional<std::int64_t> cert_not_after(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        // A failed parse leaves entries in the thread's OpenSSL error queue, where a later call
        // could mistake them for its own.
        ERR_clear_error();
        return std::nullopt;
    }
    const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
    std::tm tm{};
    if (!not_after || ASN1_TIME_to_tm(not_after, &tm) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // timegm reads the fields as UTC; mktime would apply the local time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace vellumgate
