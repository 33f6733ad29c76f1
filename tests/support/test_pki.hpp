// A throw-away PKI for tests: private keys and certificates of every key kind
// the proxy supports (and a few it must reject), written as PEM files into a
// temporary directory that lives as long as the TestPki object.
//
//   TestPki pki;
//   IssuedCert leaf = pki.issue({.key = KeyType::EcdsaP256, .dns_names = {"a.test", "*.b.test"}});
//   // leaf.chain_pem, leaf.key_pem: files for the signer or the proxy
//   // leaf.chain_der[0]: the leaf's DER; leaf.certificate_id: its id
//
// Failures (OpenSSL or file errors) throw std::runtime_error; GoogleTest
// reports them as a failure of the running test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/openssl_ptr.hpp"

namespace vellumgate::testing {

enum class KeyType {
    // Supported by the proxy.
    Rsa2048,
    EcdsaP256,
    EcdsaP384,
    Ed25519,
    // Unsupported leaf keys, for negative tests.
    Ed448,
    EcdsaP521,
    RsaPss,  // an RSA-PSS key (id-RSASSA-PSS), 2048 bits
    Dsa,     // 2048-bit DSA
};

// "Rsa2048", "EcdsaP256" ... (for test names).
const char* key_type_name(KeyType type);

struct CertSpec {
    KeyType key = KeyType::EcdsaP256;
    // DNS subject alternative names, wildcards allowed ("*.example.test").
    // Empty: the certificate has no subjectAltName extension.
    std::vector<std::string> dns_names = {"localhost"};
    // Subject CN; empty means the first DNS name, or "vellumgate test".
    std::string common_name{};
    // notAfter = now + valid_for; a negative value gives an expired
    // certificate (notBefore is always at least an hour before notAfter).
    std::chrono::seconds valid_for = std::chrono::hours(24 * 30);
    // Sign the leaf with the PKI's intermediate CA instead of self-signing it;
    // the chain is then [leaf, intermediate] and verifies against ca_pem().
    bool with_intermediate = false;
    // Generate a new key instead of reusing this PKI's key of the same type.
    // Keys are cached per TestPki because RSA and DSA generation is slow.
    bool fresh_key = false;
    // File stem inside dir(); empty picks a unique one. Issuing again with the
    // same stem replaces both files (each by an atomic rename).
    std::string file_stem{};
};

using Der = std::vector<std::uint8_t>;

struct IssuedCert {
    std::filesystem::path chain_pem;  // CERTIFICATE blocks, leaf first
    std::filesystem::path key_pem;    // the leaf's private key, PKCS#8 PEM
    std::vector<Der> chain_der;       // leaf first
    Der key_der;                      // PKCS#8 DER of the leaf's private key
    std::uint64_t certificate_id = 0; // first 8 bytes of SHA-256(leaf DER), big-endian

    const Der& leaf_der() const { return chain_der.front(); }
    // The leaf's public key, parsed from its certificate.
    EvpPkeyPtr public_key() const;
    // The leaf's private key, parsed from key_der.
    EvpPkeyPtr private_key() const;
};

class TestPki {
public:
    TestPki();   // creates the temporary directory
    ~TestPki();  // removes it with everything in it
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    IssuedCert issue(const CertSpec& wanted);

    const std::filesystem::path& dir() const { return dir_; }
    // The self-signed root that issued the intermediate (created on first use).
    std::filesystem::path ca_pem();

private:
    struct Ca {
        EvpPkeyPtr key;
        X509Ptr cert;
    };
    EVP_PKEY* key_for(KeyType type);
    void ensure_cas();

    std::filesystem::path dir_;
    std::mutex mu_;
    std::map<KeyType, EvpPkeyPtr> keys_;
    std::unique_ptr<Ca> root_;
    std::unique_ptr<Ca> intermediate_;
    unsigned counter_ = 0;
};

// One TestPki for the whole test binary, made on first use: its keys are
// cached, and RSA and DSA keys are slow to generate. Tests that replace
// files (file_stem) or need a directory of their own make their own TestPki.
TestPki& shared_pki();

// A new private key of `type` (throws on failure).
EvpPkeyPtr generate_key(KeyType type);

}  // namespace vellumgate::testing
