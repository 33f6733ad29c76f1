// The trust anchors (and revocation list) a terminate route checks client
// certificates against, swappable at run time: the files are read at
// start-up and again when they change or on the certificate refresh
// schedule. A file that cannot be used at a re-read leaves the anchors in
// service as they were.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/openssl_ptr.hpp"

namespace vellumgate {

using X509StorePtr = std::unique_ptr<X509_STORE, OsslFree<X509_STORE_free>>;

// Caps on what a client may present: certificates in its Certificate
// message, and that message's bytes. Above either the handshake fails.
inline constexpr std::size_t MAX_CLIENT_CHAIN_CERTS = 5;
inline constexpr std::size_t MAX_CLIENT_CHAIN_BYTES = 32 * 1024;

struct ClientTrustFiles {
    std::string ca;                  // PEM, one or more CA certificates
    std::optional<std::string> crl;  // PEM, one or more CRLs
    bool required = true;            // no certificate fails the handshake
};

// The anchors and CRLs of `files` as a verification store (CRL checks of
// the leaf when a CRL file is given). Errors name the file.
Result<X509StorePtr> load_client_trust(const ClientTrustFiles& files);

class ClientTrust {
public:
    // Reads the files now; an unusable file is an error.
    static Result<std::shared_ptr<ClientTrust>> load(ClientTrustFiles files);

    const ClientTrustFiles& files() const { return files_; }

    // The store in service (a new reference).
    X509StorePtr store() const;

    enum class Reread { Unchanged, Replaced, Failed };
    struct RereadResult {
        Reread outcome = Reread::Unchanged;
        std::optional<Error> error;  // Failed: why
        bool first_failure = false;  // Failed, and not for the same files as last time
    };
    // Reads the files again when they changed since the last read (or
    // always, with `force`). Blocking: file reads.
    RereadResult reread(bool force);

private:
    // What identifies one version of the files.
    struct Stamp {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        bool operator==(const Stamp& o) const;
    };
    struct Stamps {
        Stamp ca;
        Stamp crl;
        bool operator==(const Stamps&) const = default;
    };
    static Stamp stamp_of(const std::string& path);
    Stamps stamps_now() const;

    explicit ClientTrust(ClientTrustFiles files) : files_(std::move(files)) {}

    ClientTrustFiles files_;
    mutable std::mutex mu_;
    X509StorePtr store_;            // under mu_
    Stamps loaded_;                 // the files the store was read from
    std::optional<Stamps> failed_;  // the files the last failed read saw
};

}  // namespace vellumgate
