// The signer's certificates and private keys, loaded from PEM files, and
// their lookup by certificate id and by host name. A KeySet is immutable; a
// reload builds a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/openssl_ptr.hpp"
#include "options.hpp"
#include "remote_key/codec.hpp"

namespace vellumgate::signer {

struct SignerKey {
    std::uint64_t certificate_id = 0;
    std::vector<std::string> dns_names;  // lowercased DNS subject alternative names
    rsp::Bytes chain_payload;            // the chain, encoded once for certificate replies
    EvpPkeyPtr private_key;
    std::string chain_path;              // for log lines
};

class KeySet {
public:
    // Loads every pair; the first failure names the file and fails the whole set.
    static Result<std::shared_ptr<const KeySet>> load(const std::vector<KeyFiles>& files);

    const std::vector<SignerKey>& keys() const { return keys_; }
    const SignerKey* by_id(std::uint64_t certificate_id) const;
    // Exact names before wildcards, then in command-line order; when
    // `preferred_id` is among the matches, that certificate wins.
    const SignerKey* by_host(std::string_view host, std::uint64_t preferred_id) const;

private:
    std::vector<SignerKey> keys_;
};

// "*.example.com" matches "a.example.com" but neither "example.com" nor
// "a.b.example.com". Both sides are compared case-insensitively; one
// trailing dot of `host` is ignored.
bool dns_name_matches(std::string_view pattern, std::string_view host);

}  // namespace vellumgate::signer
