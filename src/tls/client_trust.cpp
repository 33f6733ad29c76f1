/*
 * Builds an OpenSSL verification store from a CA file and an optional CRL file, and puts a fresh
 * one in service when the files change. load_client_trust reads each file whole and adds its PEM
 * blocks to a new store; ClientTrust uses it first in load and later from reread. Changes are
 * found by comparing stat stamps, taken before the files are read, so a write that lands in
 * between still shows as a change at the next look. Users take their own reference through
 * store(), so a handshake can go on with the old store while reread swaps the member.
 */
#include "tls/client_trust.hpp"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace vellumgate {
namespace {

// A PEM file larger than this is refused unread (a trust bundle is a few
// hundred KiB at most; a CRL of a large CA a few MiB).
constexpr std::size_t MAX_TRUST_FILE_BYTES = 16 * 1024 * 1024;

Result<std::string> read_file(const std::string& path) {
    // Cleared first because the stream may fail without setting errno; a stale value would then be
    // reported as the cause, where EIO now stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::from(std::error_code(errno ? errno : EIO, std::system_category()));
    std::string bytes;
    char buffer[16384];
    // A short read sets the fail bit, so gcount keeps the tail: a 20000-byte file arrives as 16384
    // bytes, then 3616, and the next read of 0 ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > MAX_TRUST_FILE_BYTES) return Error("file larger than 16 MiB");
    }
    if (in.bad()) return Error::from(std::error_code(errno ? errno : EIO, std::system_category()));
    return bytes;
}

// Every PEM block of `text` must be of the wanted kind and parse; at least
// one must be there.
Status add_certificates(X509_STORE* store, const std::string& text, std::size_t& count) {
    // The BIO reads `text` in place, so `text` must outlive it. The cast to int holds because
    // read_file caps the size at 16 MiB.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) throw std::bad_alloc();
    for (;;) {
        ERR_clear_error();
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            const unsigned long e = ERR_peek_last_error();
            // The PEM reader reports the end of input as "no start line". After at least one
            // certificate that is the normal way out of the loop; with none it is the error below.
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE && count > 0) {
                ERR_clear_error();
                return Ok{};
            }
            if (count == 0 && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return Error("no PEM CERTIFICATE block");
            }
            return openssl_error("unreadable certificate");
        }
        // The store takes its own reference, so `cert` may drop its one at the end of each round.
        if (X509_STORE_add_cert(store, cert.get()) != 1) return openssl_error("certificate not accepted");
        ++count;
    }
}

Status add_crls(X509_STORE* store, const std::string& text, std::size_t& count) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) throw std::bad_alloc();
    for (;;) {
        ERR_clear_error();
        std::unique_ptr<X509_CRL, OsslFree<X509_CRL_free>> crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
        if (!crl) {
            const unsigned long e = ERR_peek_last_error();
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                if (count > 0) return Ok{};
                return Error("no PEM X509 CRL block");
            }
            return openssl_error("unreadable CRL");
        }
        if (X509_STORE_add_crl(store, crl.get()) != 1) return openssl_error("CRL not accepted");
        ++count;
    }
}

}  // namespace

// Works on a store of its own until everything has been accepted, so a failure at any step
// discards only that store and leaves the caller's current one alone.
Result<X509StorePtr> load_client_trust(const ClientTrustFiles& files) {
    X509StorePtr store(X509_STORE_new());
    if (!store) throw std::bad_alloc();
    auto ca = read_file(files.ca);
    if (!ca) return std::move(ca).error().context(fmt::format("client CA file {}", files.ca));
    std::size_t anchors = 0;
    if (Status s = add_certificates(store.get(), *ca, anchors); !s)
        return std::move(s).error().context(fmt::format("client CA file {}", files.ca));
    if (files.crl) {
        auto crl = read_file(*files.crl);
        if (!crl) return std::move(crl).error().context(fmt::format("client CRL file {}", *files.crl));
        std::size_t crls = 0;
        if (Status s = add_crls(store.get(), *crl, crls); !s)
            return std::move(s).error().context(fmt::format("client CRL file {}", *files.crl));
        // The leaf's issuer must have a CRL in the file; other CAs of the
        // chain are not checked.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    }
    return store;
}

// The inode tells a file renamed into place from the old one; the nanosecond time tells an edit
// that kept the size.
bool ClientTrust::Stamp::operator==(const Stamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
}

ClientTrust::Stamp ClientTrust::stamp_of(const std::string& path) {
    struct stat st {};
    Stamp s;
    // A file that cannot be examined gets the default stamp, so its disappearance counts as a
    // change, while two looks at a missing file compare equal.
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
}

ClientTrust::Stamps ClientTrust::stamps_now() const {
    return {stamp_of(files_.ca), files_.crl ? stamp_of(*files_.crl) : Stamp{}};
}

Result<std::shared_ptr<ClientTrust>> ClientTrust::load(ClientTrustFiles files) {
    std::shared_ptr<ClientTrust> trust(new ClientTrust(std::move(files)));
    trust->loaded_ = trust->stamps_now();
    auto store = load_client_trust(trust->files_);
    if (!store) return std::move(store).error();
    trust->store_ = std::move(store).value();
    return trust;
}

X509StorePtr ClientTrust::store() const {
    std::lock_guard lock(mu_);
    // Taken under the lock: otherwise reread could free the last reference between reading the
    // pointer and raising its count.
    X509_STORE_up_ref(store_.get());
    return X509StorePtr(store_.get());
}

ClientTrust::RereadResult ClientTrust::reread(bool force) {
    // Only the re-reading task calls this; the lock guards the store alone.
    const Stamps now = stamps_now();
    // A pending failure rules out this shortcut. If files A are loaded, B fails and A comes back,
    // `now` equals `loaded_`, yet the files are read again, which clears `failed_`.
    if (!force && now == loaded_ && !failed_) return {};
    // Files already known to fail are not read at every poll; they wait for another change or a
    // forced read.
    if (!force && failed_ && now == *failed_) return {};
    auto store = load_client_trust(files_);
    if (!store) {
        RereadResult result{Reread::Failed, std::move(store).error(), !failed_ || !(*failed_ == now)};
        failed_ = now;
        return result;
    }
    failed_.reset();
    // A forced read of unchanged files also installs a new store but is reported as Unchanged.
    const bool changed = !(now == loaded_);
    loaded_ = now;
    {
        std::lock_guard lock(mu_);
        store_ = std::move(store).value();
    }
    return {changed ? Reread::Replaced : Reread::Unchanged, std::nullopt, false};
}

}  // namespace vellumgate
