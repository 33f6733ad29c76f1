/*
 * Formats the current key's certificate id and chain length, both read from one resolve() handle
 * so that a swap cannot mix two keys.
 */
#include "tls/resolver.hpp"

#include <fmt/format.h>

#include "remote_key/config.hpp"

namespace vellumgate {

std::string SwappableCertResolver::debug() const {
    auto key = resolve();
    return fmt::format("SwappableCertResolver {{ current: CertifiedKey {{ certificate_id: {}, chain: {} certificate(s) }} }}",
                       format_certificate_id(key->certificate_id), key->chain.size());
}

}  // namespace vellumgate
