// Owning aliases for OpenSSL objects, and draining OpenSSL's error queue into
// an Error. Borrowed objects are passed as raw pointers or references; owned
// ones as these aliases.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "common/error.hpp"

namespace vellumgate {

template <auto F>
struct OsslFree {
    template <class T>
    void operator()(T* p) const { F(p); }
};

using BioPtr = std::unique_ptr<BIO, OsslFree<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OsslFree<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OsslFree<SSL_free>>;

// Takes every entry of this thread's OpenSSL error queue (oldest first) and
// joins their reason texts with ": ". Empty when the queue was empty.
inline std::string drain_openssl_errors() {
    std::string out;
    unsigned long code;
    const char* data = nullptr;
    int flags = 0;
    while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        if (!out.empty()) out += ": ";
        const char* reason = ERR_reason_error_string(code);
        out += reason ? reason : "unknown OpenSSL error";
        if (data && (flags & ERR_TXT_STRING) && *data) {
            out += " (";
            out += data;
            out += ')';
        }
    }
    return out;
}

// An Error carrying `what` and, as its cause, the drained OpenSSL queue.
inline Error openssl_error(std::string what) {
    std::string detail = drain_openssl_errors();
    if (detail.empty()) return Error(std::move(what));
    return Error(std::move(detail)).context(std::move(what));
}

}  // namespace vellumgate
