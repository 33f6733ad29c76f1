// Certificates of every kind and one plain signer (no tokens, no proof of
// work, no delay) serving all of them, built once per test binary.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/rsp_client.hpp"
#include "support/signer_process.hpp"
#include "support/test_pki.hpp"

namespace vellumgate::testing {

struct SignerKit {
    TestPki pki;
    IssuedCert rsa = pki.issue({.key = KeyType::Rsa2048, .dns_names = {"rsa.test"}});
    IssuedCert p256 = pki.issue({.key = KeyType::EcdsaP256, .dns_names = {"p256.test", "*.w.test"}});
    IssuedCert p384 = pki.issue({.key = KeyType::EcdsaP384, .dns_names = {"p384.test"}, .with_intermediate = true});
    IssuedCert ed25519 = pki.issue({.key = KeyType::Ed25519, .dns_names = {"ed25519.test"}});
    IssuedCert ed448 = pki.issue({.key = KeyType::Ed448, .dns_names = {"ed448.test"}});
    // An exact name inside p256's wildcard: exact names win.
    IssuedCert exact = pki.issue({.key = KeyType::EcdsaP256, .dns_names = {"exact.w.test"}, .fresh_key = true});
    std::unique_ptr<SignerProcess> signer = SignerProcess::start(args({"--listen", "127.0.0.1:0"}));

    // `extra` followed by a --cert/--key pair for every certificate above.
    std::vector<std::string> args(std::vector<std::string> extra) const {
        for (const IssuedCert* c : {&rsa, &p256, &p384, &ed25519, &ed448, &exact}) {
            extra.insert(extra.end(), {"--cert", c->chain_pem.string(), "--key", c->key_pem.string()});
        }
        return extra;
    }
};

inline SignerKit& kit() {
    static SignerKit k;
    return k;
}

}  // namespace vellumgate::testing
