/*
 * Creates keys and certificates with OpenSSL and writes them as PEM files into a temporary
 * directory that goes away with the object. Issuing takes a cached or fresh key, builds a leaf
 * that is self-signed or signed by an intermediate CA, and returns the chain and key both in
 * memory and as file paths. The root and intermediate are made on first need and then reused. One
 * mutex guards this state: issue() and ca_pem() take it, while key_for() and ensure_cas() do not
 * lock and need it held by their caller. Failures surface as exceptions.
 */
#include "support/test_pki.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "certs/cert_info.hpp"

namespace vellumgate::testing {
namespace {

using X509NamePtr = std::unique_ptr<X509_NAME, OsslFree<X509_NAME_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, OsslFree<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslFree<BN_free>>;

// Being [[noreturn]], it can end generate_key() without a return value there.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(openssl_error("test PKI: " + what).alternate());
}

// OpenSSL objects sit in owning pointers, so a throw from here frees what the caller had built so
// far.
void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

EvpPkeyPtr keygen_by_name(const char* algorithm, int rsa_bits) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
    // Callers pass 0 for algorithms without a selectable size, such as Ed25519, and the RSA
    // setting is then skipped.
    if (rsa_bits > 0) check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsa_bits) == 1, "RSA key size");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_keygen(ctx.get(), &key) == 1, "keygen");
    return EvpPkeyPtr(key);
}

EvpPkeyPtr keygen_ec(const char* group) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "EC keygen init");
    // The group has to be chosen between the init and the key generation, since an EC key cannot
    // be generated without one.
    check(EVP_PKEY_CTX_set_group_name(ctx.get(), group) == 1, "EC group");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_keygen(ctx.get(), &key) == 1, "EC keygen");
    return EvpPkeyPtr(key);
}

// DSA needs two stages: domain parameters first, then a key generated from them through a second
// context.
EvpPkeyPtr keygen_dsa() {
    EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    check(pctx && EVP_PKEY_paramgen_init(pctx.get()) == 1, "DSA paramgen init");
    check(EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 2048) == 1, "DSA bits");
    EVP_PKEY* params = nullptr;
    check(EVP_PKEY_paramgen(pctx.get(), &params) == 1, "DSA paramgen");
    // Takes ownership at once, so the parameters are freed even if a later check throws.
    EvpPkeyPtr owned_params(params);
    EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
    check(kctx && EVP_PKEY_keygen_init(kctx.get()) == 1, "DSA keygen init");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_keygen(kctx.get(), &key) == 1, "DSA keygen");
    return EvpPkeyPtr(key);
}

// Ed25519 and Ed448 sign the certificate without a separate digest.
const EVP_MD* signing_digest(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448")) return nullptr;
    // All other keys use SHA-256, the P-384 and P-521 ones included.
    return EVP_sha256();
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // The context supplies the certificates from which "hash" and "keyid:always" are computed, so
    // the subject's public key must be set before the key identifier is added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "certificate extension");
    // X509_add_ext() stores a copy, so ext is still freed here; -1 appends it at the end.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add certificate extension");
}

// ensure_cas() fills this by position, so the order of the fields matters.
struct CertParams {
    std::string common_name;
    std::vector<std::string> dns_names;
    // Counted from now; a negative value gives a certificate that has already expired.
    long valid_for_secs = 0;
    bool is_ca = false;
};

// Issues a certificate for `subject_key`; a null issuer means self-signed.
X509Ptr make_cert(EVP_PKEY* subject_key, const CertParams& p, X509* issuer_cert, EVP_PKEY* issuer_key) {
    X509Ptr cert(X509_new());
    check(cert && X509_set_version(cert.get(), X509_VERSION_3) == 1, "new certificate");

    BnPtr serial(BN_new());
    // With 63 bits the serial is never negative and fits in 8 bytes of DER.
    check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");

    std::time_t now = std::time(nullptr);
    // Keeps the start at least an hour before both now and the end. One day of validity gives
    // min(-3600, 82800) = -3600; an end at -7200 gives -10800, so an expired certificate still has
    // a proper period.
    long not_before = std::min(-3600L, p.valid_for_secs - 3600L);
    check(ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, 0, not_before) != nullptr, "notBefore");
    check(ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, 0, p.valid_for_secs) != nullptr, "notAfter");

    X509NamePtr name(X509_NAME_new());
    check(name && X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(p.common_name.c_str()),
                                             -1, -1, 0) == 1,
          "subject name");
    check(X509_set_subject_name(cert.get(), name.get()) == 1, "subject name");
    // A self-signed certificate is its own issuer, so its subject name must be set before it is
    // copied as the issuer name.
    X509* issuer = issuer_cert ? issuer_cert : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "issuer name");
    check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");

    add_ext(cert.get(), issuer, NID_basic_constraints, p.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_ext(cert.get(), issuer, NID_key_usage,
            p.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), issuer, NID_subject_key_identifier, "hash");
    // Refers to the issuer's subject key identifier, which the CA received through the line above
    // when it was made itself.
    if (issuer_cert) add_ext(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    if (!p.is_ca) add_ext(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    if (!p.dns_names.empty()) {
        std::string san;
        for (const auto& dns : p.dns_names) {
            if (!san.empty()) san += ',';
            // Two names "a.test" and "b.test" give "DNS:a.test,DNS:b.test".
            san += "DNS:" + dns;
        }
        add_ext(cert.get(), issuer, NID_subject_alt_name, san);
    }

    // Signing comes last because the signature covers every field set before. The digest follows
    // the signer's key, not the subject's: an Ed25519 leaf under the P-256 intermediate is signed
    // with SHA-256.
    EVP_PKEY* signer = issuer_key ? issuer_key : subject_key;
    check(X509_sign(cert.get(), signer, signing_digest(signer)) > 0, "sign certificate");
    return cert;
}

Der cert_der(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    check(len > 0, "certificate DER");
    Der out(static_cast<std::size_t>(len));
    // i2d_X509() moves the pointer it is given past the written bytes, so it gets a copy rather
    // than the start of the buffer.
    unsigned char* p = out.data();
    check(i2d_X509(cert, &p) == len, "certificate DER");
    return out;
}

Der key_der(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher leaves the PKCS#8 output unencrypted.
    check(bio && i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "private key DER");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // Copies the bytes, since data points into memory that is freed with the BIO on return.
    return Der(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + len);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The BIO's memory is not null-terminated, so the length has to be passed.
    return std::string(data, static_cast<std::size_t>(len));
}

// Writes next to `path` and renames, so a reader never sees half a file.
void write_file_atomic(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path tmp = path;
    // "x.pem" becomes "x.pem.tmp" in the same directory, which keeps the rename within one
    // filesystem.
    tmp += ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) throw std::runtime_error("test PKI: write " + tmp.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) throw std::runtime_error("test PKI: rename to " + path.string() + ": " + ec.message());
}

std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return bio_text(bio.get());
}

}  // namespace

// issue() puts these names into the names of the files it writes.
const char* key_type_name(KeyType type) {
    switch (type) {
        case KeyType::Rsa2048: return "Rsa2048";
        case KeyType::EcdsaP256: return "EcdsaP256";
        case KeyType::EcdsaP384: return "EcdsaP384";
        case KeyType::Ed25519: return "Ed25519";
        case KeyType::Ed448: return "Ed448";
        case KeyType::EcdsaP521: return "EcdsaP521";
        case KeyType::RsaPss: return "RsaPss";
        case KeyType::Dsa: return "Dsa";
    }
    return "Unknown";
}

EvpPkeyPtr generate_key(KeyType type) {
    switch (type) {
        case KeyType::Rsa2048: return keygen_by_name("RSA", 2048);
        case KeyType::EcdsaP256: return keygen_ec("P-256");
        case KeyType::EcdsaP384: return keygen_ec("P-384");
        case KeyType::Ed25519: return keygen_by_name("ED25519", 0);
        case KeyType::Ed448: return keygen_by_name("ED448", 0);
        case KeyType::EcdsaP521: return keygen_ec("P-521");
        case KeyType::RsaPss: return keygen_by_name("RSA-PSS", 2048);
        case KeyType::Dsa: return keygen_dsa();
    }
    fail("unknown key type");
}

EvpPkeyPtr IssuedCert::public_key() const {
    // d2i_X509() advances p, so a separate pointer is used and the stored bytes stay as they are.
    const unsigned char* p = leaf_der().data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(leaf_der().size())));
    check(cert != nullptr, "parse leaf");
    // X509_get_pubkey() returns a reference of its own, so the key outlives the certificate parsed
    // here.
    EvpPkeyPtr key(X509_get_pubkey(cert.get()));
    check(key != nullptr, "leaf public key");
    return key;
}

EvpPkeyPtr IssuedCert::private_key() const {
    const unsigned char* p = key_der.data();
    // Works out the key type from the DER itself, so the caller need not name it. Each call gives
    // a new key object.
    EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size())));
    check(key != nullptr, "parse private key");
    return key;
}

TestPki::TestPki() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp() replaces the X's in place, so pattern then holds
    // the real directory name.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vellumgate-pki-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("test PKI: mkdtemp " + pattern);
    dir_ = pattern;
}

TestPki::~TestPki() {
    std::error_code ec;
    // The error_code form does not throw on a filesystem error, which matters in a destructor.
    std::filesystem::remove_all(dir_, ec);
}

// Certificates of one type share a key unless a fresh one is asked for, which saves repeated slow
// RSA and DSA generation. The pointer is borrowed from keys_.
EVP_PKEY* TestPki::key_for(KeyType type) {
    auto it = keys_.find(type);
    if (it == keys_.end()) it = keys_.emplace(type, generate_key(type)).first;
    return it->second.get();
}

void TestPki::ensure_cas() {
    // root_ doubles as the "done" mark. It is set only after both CAs exist and the root file is
    // written, so a throw on the way leaves it null and the next call starts over.
    if (root_) return;
    auto root = std::make_unique<Ca>();
    root->key = generate_key(KeyType::EcdsaP256);
    // Valid for ten years against the intermediate's five, so the root outlasts what it signs.
    root->cert = make_cert(root->key.get(), {"vellumgate test root", {}, 10L * 365 * 86400, true}, nullptr, nullptr);
    auto inter = std::make_unique<Ca>();
    inter->key = generate_key(KeyType::EcdsaP256);
    inter->cert = make_cert(inter->key.get(), {"vellumgate test intermediate", {}, 5L * 365 * 86400, true},
                            root->cert.get(), root->key.get());
    write_file_atomic(dir_ / "root-ca.pem", cert_pem(root->cert.get()));
    root_ = std::move(root);
    intermediate_ = std::move(inter);
}

std::filesystem::path TestPki::ca_pem() {
    std::lock_guard lock(mu_);
    ensure_cas();
    return dir_ / "root-ca.pem";
}

IssuedCert TestPki::issue(const CertSpec& wanted) {
    std::lock_guard lock(mu_);
    EvpPkeyPtr fresh;
    EVP_PKEY* key = nullptr;
    // fresh owns a new key until the function returns, while a cached key stays owned by keys_;
    // key only borrows in both cases.
    if (wanted.fresh_key) {
        fresh = generate_key(wanted.key);
        key = fresh.get();
    } else {
        key = key_for(wanted.key);
    }

    CertParams params;
    params.dns_names = wanted.dns_names;
    // The first DNS name stands in for a missing common name, and a fixed text for both missing.
    params.common_name = !wanted.common_name.empty()       ? wanted.common_name
                         : !wanted.dns_names.empty()       ? wanted.dns_names.front()
                                                         : std::string("vellumgate test");
    params.valid_for_secs = static_cast<long>(wanted.valid_for.count());

    X509* issuer_cert = nullptr;
    EVP_PKEY* issuer_key = nullptr;
    // Without an intermediate both issuer pointers stay null, so make_cert() self-signs and the
    // root in ca_pem() does not vouch for the leaf.
    if (wanted.with_intermediate) {
        ensure_cas();
        issuer_cert = intermediate_->cert.get();
        issuer_key = intermediate_->key.get();
    }
    X509Ptr leaf = make_cert(key, params, issuer_cert, issuer_key);

    IssuedCert out;
    out.chain_der.push_back(cert_der(leaf.get()));
    std::string chain_text = cert_pem(leaf.get());
    // The chain runs leaf first, then intermediate. The root is left out, since a verifier gets it
    // separately from ca_pem().
    if (issuer_cert) {
        out.chain_der.push_back(cert_der(issuer_cert));
        chain_text += cert_pem(issuer_cert);
    }
    out.key_der = key_der(key);
    out.certificate_id = certificate_id(out.leaf_der());

    BioPtr key_bio(BIO_new(BIO_s_mem()));
    check(key_bio && PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "private key PEM");

    std::string stem = wanted.file_stem;
    // If counter_ is 4, an unnamed RSA certificate becomes "cert5-Rsa2048". A given file_stem is
    // used as it is, so issuing with it again replaces the same two files.
    if (stem.empty()) stem = std::string("cert") + std::to_string(++counter_) + "-" + key_type_name(wanted.key);
    out.chain_pem = dir_ / (stem + ".chain.pem");
    out.key_pem = dir_ / (stem + ".key.pem");
    // Each file is replaced atomically, but not the two together. The key goes first, so once the
    // new chain is visible its key is already in place.
    write_file_atomic(out.key_pem, bio_text(key_bio.get()));
    write_file_atomic(out.chain_pem, chain_text);
    return out;
}

TestPki& shared_pki() {
    // Built on first use, which C++ makes thread-safe, and destroyed at normal program exit, when
    // its directory is removed.
    static TestPki instance;
    return instance;
}

}  // namespace vellumgate::testing
