// Fetching a certificate chain from the signer by host name or certificate
// id, solving the signer's proof-of-work challenge when it demands one.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "remote_key/codec.hpp"
#include "remote_key/config.hpp"

namespace vellumgate {

struct CertQueryResult {
    std::uint64_t certificate_id = 0;  // as the signer's reply names it
    std::vector<rsp::Bytes> chain;     // DER, leaf first, never empty
};

// Blocking: one or two RSP exchanges and possibly the solver. Run it where
// blocking is allowed (start-up, the blocking pool).
Result<CertQueryResult> query_certificate(const RemoteKeyConfig& cfg, std::string_view host);

// The largest difficulty the solver accepts.
inline constexpr unsigned MAX_POW_DIFFICULTY = 32;

// The smallest nonce whose SHA-256 over challenge || nonce (8 bytes,
// big-endian) starts with `difficulty` zero bits.
Result<std::uint64_t> solve_pow(rsp::ByteView challenge, std::uint8_t difficulty);

}  // namespace vellumgate
