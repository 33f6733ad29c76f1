/*
 * Loads a PEM certificate chain and binds it to a signing key whose signatures are made remotely.
 * A chain starts as plain DER bytes. Building a key from it derives the certificate id from the
 * leaf, parses the leaf, classifies its public key and wraps that key together with a new signing
 * key. The finished key holds both the DER bytes and the parsed objects. Failures come back as
 * error results, with text taken from OpenSSL's per-thread error queue, so the queue is cleared
 * before a step whose errors will be reported.
 */
#include "tls/certified_key.hpp"

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "certs/cert_info.hpp"
#include "tls/signing_key.hpp"
#include "tls/provider.hpp"

namespace vellumgate {
namespace {

// Numeric forms, because dotted() asks OpenSSL for numbers and never for names such as
// "prime256v1"; the comparisons in classify_key are exact string matches.
constexpr std::string_view OID_RSA = "1.2.840.113549.1.1.1";
constexpr std::string_view OID_EC = "1.2.840.10045.2.1";
constexpr std::string_view OID_ED25519 = "1.3.101.112";
constexpr std::string_view OID_P256 = "1.2.840.10045.3.1.7";
constexpr std::string_view OID_P384 = "1.3.132.0.34";

// Returns an empty string for a null or unprintable object, which matches none of the OIDs above.
std::string dotted(const ASN1_OBJECT* obj) {
    if (!obj) return {};
    char buf[256];
    int n = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
    if (n <= 0) return {};
    // OBJ_obj2txt returns the full text length even when it had to truncate. A 300-character OID
    // gives n = 300 while buf holds 255 characters and a NUL, so n is cut to 255 to stay inside
    // buf.
    if (static_cast<std::size_t>(n) >= sizeof(buf)) n = sizeof(buf) - 1;
    return std::string(buf, static_cast<std::size_t>(n));
}

// The curve of an id-ecPublicKey algorithm: nothing when the parameters are
// absent, otherwise their content bytes read as an OID, whatever the tag.
std::optional<std::string> ec_curve(const X509_ALGOR* alg) {
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    if (ptype == V_ASN1_UNDEF || !pval) return std::nullopt;
    if (ptype == V_ASN1_OBJECT) return dotted(static_cast<const ASN1_OBJECT*>(pval));
    // Neither type carries an ASN1_STRING, so the cast below would misread the value. The empty
    // string means "present, but not a usable OID", as opposed to nullopt for "absent".
    if (ptype == V_ASN1_NULL || ptype == V_ASN1_BOOLEAN) return std::string();
    const auto* str = static_cast<const ASN1_STRING*>(pval);
    const unsigned char* data = ASN1_STRING_get0_data(str);
    long len = ASN1_STRING_length(str);
    if (ptype == V_ASN1_SEQUENCE || ptype == V_ASN1_SET) {
        // Kept whole, with tag and length: step over them to the content.
        const unsigned char* p = data;
        long content_len = 0;
        int tag = 0, cls = 0;
        // Bit 0x80 in the result marks a header that could not be parsed. On success p has moved
        // past tag and length, and content_len is what follows.
        if (ASN1_get_object(&p, &content_len, &tag, &cls, len) & 0x80) return std::string();
        len = content_len;
        data = p;
    }
    // Re-wrap the content as an OBJECT IDENTIFIER and decode it.
    if (len <= 0 || len > 127) return std::string();
    // One length byte can express at most 127 in DER's short form, hence the check above. For
    // P-256 the content is 8 bytes, so der becomes 06 08 and those 8 bytes, and decodes to
    // "1.2.840.10045.3.1.7".
    std::vector<unsigned char> der{0x06, static_cast<unsigned char>(len)};
    der.insert(der.end(), data, data + len);
    const unsigned char* p = der.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
    // A failed decode leaves entries in the error queue; left there, they would show up in the
    // detail of some later, unrelated error.
    ERR_clear_error();
    if (!obj) return std::string();
    std::string text = dotted(obj);
    ASN1_OBJECT_free(obj);
    return text;
}

// Maps the leaf's key algorithm, and for EC keys also the curve, to a KeyKind. RSA and Ed25519 are
// decided by the algorithm OID alone; their parameters are not looked at.
Result<KeyKind> classify_key(X509* leaf) {
    X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(leaf);
    ASN1_OBJECT* alg_oid = nullptr;
    X509_ALGOR* alg = nullptr;
    if (!pubkey || X509_PUBKEY_get0_param(&alg_oid, nullptr, nullptr, &alg, pubkey) != 1)
        return Error("failed to parse leaf certificate: no subject public key info");
    const std::string oid = dotted(alg_oid);
    if (oid == OID_RSA) return KeyKind::Rsa;
    if (oid == OID_ED25519) return KeyKind::Ed25519;
    if (oid == OID_EC) {
        auto curve = ec_curve(alg);
        if (curve && *curve == OID_P256) return KeyKind::EcdsaP256;
        if (curve && *curve == OID_P384) return KeyKind::EcdsaP384;
        // Keeps the two failures apart in the message: absent parameters show as None, undecodable
        // ones as Some("").
        std::string shown = curve ? fmt::format("Some(\"{}\")", *curve) : std::string("None");
        return Error(fmt::format("unsupported EC curve OID {} (need P-256 or P-384)", shown));
    }
    return Error(fmt::format("unsupported public key algorithm OID {} in certificate", oid));
}

// d2i_X509 advances the pointer it is given, so it gets a local copy. The result is null on
// failure, with the reason left in the error queue for the caller to drain.
X509Ptr parse_der(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

Result<DerChain> load_chain_file(const std::string& path) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return Error::from(std::error_code(errno, std::system_category()))
            .context(fmt::format("open certificate chain {}", path));
    }
    BioPtr bio(BIO_new_fp(file, BIO_CLOSE));  // takes ownership of `file`
    if (!bio) {
        // BIO_CLOSE takes effect only once the BIO exists, so on this path the file must be closed
        // by hand.
        std::fclose(file);
        return openssl_error(fmt::format("open certificate chain {}", path));
    }
    DerChain chain;
    // The loop tells the end of the file from a real failure by the last queued error, so a stale
    // entry must not be there to confuse it.
    ERR_clear_error();
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            unsigned long err = ERR_peek_last_error();
            if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
                // A file with no PEM block at all also ends here, on the first pass, and is then
                // reported as having no certificates.
                ERR_clear_error();  // the normal end of the file
                break;
            }
            std::string detail = drain_tls_errors();
            if (detail.empty()) detail = "read failed";
            return Error(std::move(detail)).context(fmt::format("parse certificate chain {}", path));
        }
        // Blocks with another label, such as a private key in the same file, are skipped. The
        // bytes are copied without being parsed, so bad DER surfaces only in build_certified_key.
        if (std::string_view(name) == PEM_STRING_X509) chain.emplace_back(data, data + len);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    if (chain.empty()) return Error(fmt::format("no certificates found in {}", path));
    return chain;
}

Result<BuiltCertifiedKey> build_certified_key(DerChain chain, const RemoteKeyConfig& config,
                                              std::shared_ptr<RouteMetrics> metrics) {
    if (chain.empty()) return Error("failed to parse leaf certificate: empty certificate chain");
    const std::uint64_t id = certificate_id(chain.front());
    // A private copy, so that setting this leaf's id leaves the caller's configuration untouched.
    auto cfg = std::make_shared<RemoteKeyConfig>(config);
    cfg->certificate_id = id;

    ERR_clear_error();
    X509Ptr leaf = parse_der(chain.front());
    if (!leaf) {
        std::string detail = drain_tls_errors();
        return Error("failed to parse leaf certificate: " + (detail.empty() ? std::string("invalid DER") : detail));
    }
    auto kind = classify_key(leaf.get());
    if (!kind.ok()) return kind.error();

    auto signing_key = std::make_shared<RemoteSigningKey>(*kind, std::move(cfg), std::move(metrics));

    EVP_PKEY* pub = X509_get0_pubkey(leaf.get());  // borrowed from `leaf`
    if (!pub) {
        std::string detail = drain_tls_errors();
        return Error("failed to parse leaf certificate: public key: " +
                     (detail.empty() ? std::string("undecodable") : detail));
    }
    // Has to come before signing_key and leaf are moved into the result: it uses both the signing
    // key and the public key borrowed from the leaf.
    auto pkey = make_remote_pkey(pub, signing_key);
    if (!pkey.ok()) return pkey.error();

    auto key = std::make_shared<CertifiedKey>();
    // OpenSSL needs every chain entry as an object; only the leaf is looked
    // at, the others are served as they are.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // Index 0 is the leaf, parsed above, so "chain certificate 1" in an error is the first one
        // after it.
        X509Ptr cert = parse_der(chain[i]);
        if (!cert) {
            std::string detail = drain_tls_errors();
            return Error(fmt::format("failed to parse chain certificate {}: {}", i,
                                     detail.empty() ? std::string("invalid DER") : detail));
        }
        key->intermediates.push_back(std::move(cert));
    }
    // Moved only now, because the loop above still reads the DER entries.
    key->chain = std::move(chain);
    key->certificate_id = id;
    key->signing_key = std::move(signing_key);
    key->leaf = std::move(leaf);
    key->pkey = std::move(pkey).value();
    return BuiltCertifiedKey{std::move(key), id};
}

}  // namespace vellumgate
