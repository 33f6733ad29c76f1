// The test PKI fixture issues what it promises: the right key kinds, names,
// validity and chains that OpenSSL itself accepts.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <string>

#include "support/test_pki.hpp"
#include "certs/cert_info.hpp"

namespace vellumgate::testing {
namespace {

// d2i_X509 moves the pointer it is given past the bytes it read, so it gets the local p. DER that
// does not parse comes back as an empty X509Ptr.
X509Ptr parse(const Der& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Reads the first certificate at the BIO's position. On a chain file that is the leaf, so
// comparing it with leaf_der() also checks that the leaf is written first.
X509Ptr read_pem_cert(BIO* bio) { return X509Ptr(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)); }

struct KeyCase {
    KeyType type;
    const char* openssl_name;  // EVP_PKEY_is_a name
    const char* group;         // EC group, or nullptr
};

// gtest finds this by argument-dependent lookup, so it has to stay in KeyCase's namespace. Without
// it a failing parameter is printed as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << key_type_name(c.type); }

class TestPkiKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TestPkiKeys, IssuesMatchingKeyAndCertificateFiles) {
    const KeyCase& c = GetParam();
    TestPki pki;
    IssuedCert cert = pki.issue({.key = c.type, .dns_names = {"a.test", "*.w.test"}});

    ASSERT_EQ(cert.chain_der.size(), 1u);
    EXPECT_EQ(cert.certificate_id, certificate_id(cert.leaf_der()));
    EvpPkeyPtr pub = cert.public_key();
    // The type name tells RSA-PSS from plain RSA: a key restricted to PSS is not an "RSA" key to
    // EVP_PKEY_is_a.
    EXPECT_TRUE(EVP_PKEY_is_a(pub.get(), c.openssl_name)) << EVP_PKEY_get0_type_name(pub.get());
    if (c.group) {
        char group[64] = {};
        ASSERT_EQ(EVP_PKEY_get_group_name(pub.get(), group, sizeof group, nullptr), 1);
        EXPECT_STREQ(group, c.group);
    }

    // The PEM files hold the same certificate and the key that belongs to it.
    BioPtr chain_bio(BIO_new_file(cert.chain_pem.c_str(), "r"));
    ASSERT_TRUE(chain_bio);
    X509Ptr from_pem = read_pem_cert(chain_bio.get());
    ASSERT_TRUE(from_pem);
    X509Ptr from_der = parse(cert.leaf_der());
    EXPECT_EQ(X509_cmp(from_pem.get(), from_der.get()), 0);
    BioPtr key_bio(BIO_new_file(cert.key_pem.c_str(), "r"));
    ASSERT_TRUE(key_bio);
    EvpPkeyPtr priv(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(priv);
    EXPECT_EQ(X509_check_private_key(from_pem.get(), priv.get()), 1);
    // EVP_PKEY_eq returns 1 for a match, 0 for different keys and negative values for different
    // types or unsupported comparisons, so a plain truth test would accept a mismatch of types.
    EXPECT_EQ(EVP_PKEY_eq(priv.get(), cert.private_key().get()), 1);
}

// The lambda's result becomes the suffix of the test name. gtest wants these suffixes unique and
// made of letters, digits and underscores, which binds what key_type_name may return for the
// listed types.
INSTANTIATE_TEST_SUITE_P(
    AllKeyTypes, TestPkiKeys,
    ::testing::Values(KeyCase{KeyType::Rsa2048, "RSA", nullptr}, KeyCase{KeyType::EcdsaP256, "EC", "prime256v1"},
                      KeyCase{KeyType::EcdsaP384, "EC", "secp384r1"}, KeyCase{KeyType::Ed25519, "ED25519", nullptr},
                      KeyCase{KeyType::Ed448, "ED448", nullptr}, KeyCase{KeyType::EcdsaP521, "EC", "secp521r1"},
                      KeyCase{KeyType::RsaPss, "RSA-PSS", nullptr}, KeyCase{KeyType::Dsa, "DSA", nullptr}),
    [](const auto& info) { return std::string(key_type_name(info.param.type)); });

TEST(TestPki, NamesValidityAndChains) {
    TestPki pki;
    IssuedCert fresh = pki.issue({.dns_names = {"exact.test", "*.wild.test"}, .with_intermediate = true});
    // Minus 86400 seconds puts notAfter one day in the past. notBefore has to be in the past as
    // well, which is checked below, so that the certificate is expired and not merely outside an
    // inverted range.
    IssuedCert expired = pki.issue({.valid_for = std::chrono::seconds(-86400)});

    ASSERT_EQ(fresh.chain_der.size(), 2u);
    X509Ptr leaf = parse(fresh.chain_der[0]);
    X509Ptr inter = parse(fresh.chain_der[1]);
    ASSERT_TRUE(leaf && inter);

    // A wildcard stands for exactly one label: *.wild.test covers x.wild.test, but neither
    // wild.test (no label) nor a.b.wild.test (two labels).
    struct NameCase {
        const char* host;
        bool matches;
    } names[] = {{"exact.test", true}, {"x.wild.test", true}, {"wild.test", false}, {"a.b.wild.test", false},
                 {"other.test", false}};
    for (const auto& n : names) {
        EXPECT_EQ(X509_check_host(leaf.get(), n.host, 0, 0, nullptr) == 1, n.matches) << n.host;
    }

    // X509_cmp_current_time returns 0 on error, so the strict comparisons here and below fail on
    // an unreadable time too.
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(leaf.get())), 0);
    X509Ptr old = parse(expired.leaf_der());
    ASSERT_TRUE(old);
    EXPECT_LT(X509_cmp_current_time(X509_get0_notAfter(old.get())), 0);
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(old.get())), 0);

    // leaf + intermediate verify against the root.
    std::unique_ptr<X509_STORE, OsslFree<X509_STORE_free>> store(X509_STORE_new());
    ASSERT_EQ(X509_STORE_load_file(store.get(), pki.ca_pem().c_str()), 1);
    // Frees the stack but not its certificates: inter stays owned by its X509Ptr, and sk_X509_push
    // takes no reference. Freeing the elements as well would release inter twice.
    struct StackFree {
        void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
    };
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    sk_X509_push(untrusted.get(), inter.get());
    // The context borrows the store, the leaf and the stack. Declared after them, it is destroyed
    // before them.
    std::unique_ptr<X509_STORE_CTX, OsslFree<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()), 1);
    // The intermediate is offered as untrusted, so it helps to build the path, while the trust
    // comes from the root in the store.
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));

    // The same stem replaces the files in place with a new certificate.
    IssuedCert first = pki.issue({.file_stem = "same"});
    IssuedCert second = pki.issue({.file_stem = "same"});
    EXPECT_EQ(first.chain_pem, second.chain_pem);
    EXPECT_NE(first.certificate_id, second.certificate_id);
    BioPtr bio(BIO_new_file(second.chain_pem.c_str(), "r"));
    ASSERT_TRUE(bio);
    X509Ptr on_disk = read_pem_cert(bio.get());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(X509_cmp(on_disk.get(), parse(second.leaf_der()).get()), 0);
}

}  // namespace
}  // namespace vellumgate::testing
