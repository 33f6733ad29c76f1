// Facts read from one DER certificate: its id and its notAfter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vellumgate {

// The first 8 bytes of SHA-256(der), big-endian.
std::uint64_t certificate_id(std::span<const std::uint8_t> der);

// notAfter in seconds since the Unix epoch (negative before 1970), or
// nothing when `der` is not an X.509 certificate.
std::optional<std::int64_t> cert_not_after(std::span<const std::uint8_t> der);

}  // namespace vellumgate
