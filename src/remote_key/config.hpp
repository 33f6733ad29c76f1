// One route's signer settings, shared read-only by the signing key, its
// signature exchanges and the certificate refresh.
#pragma once

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net.hpp"  // format_endpoint, for users of the signer address

namespace vellumgate {

struct SignerPool;
class SignCap;

struct RemoteKeyConfig {
    asio::ip::udp::endpoint signer_addr;
    std::uint64_t certificate_id = 0;
    std::vector<std::uint8_t> token;  // never logged
    std::chrono::milliseconds timeout{1000};
    std::uint32_t retries = 2;
    // Set only when the route has several signers (`signer_addr` is then the
    // first): failover and hedging across them. Without it the exchange
    // serves `signer_addr` as a pool of one.
    std::shared_ptr<const SignerPool> pool;
    // The process's cap on signatures in flight, shared by every route's
    // signers; none: no cap.
    std::shared_ptr<SignCap> sign_cap;

    // Attempts = retries + 1, saturating.
    std::uint32_t attempts() const { return retries == UINT32_MAX ? UINT32_MAX : retries + 1; }

    // RemoteKeyConfig { signer_addr: 127.0.0.1:9000, certificate_id: 00ab..., token: "<redacted>", timeout: 1s, retries: 2 }
    // With several signers it goes on with `, signers: [a, b], down_for: 5s, hedge: 0ns`.
    std::string debug() const;
    // The same fields, one per line, indented by four spaces.
    std::string debug_alternate() const;
};

// "1s", "1.5s", "250ms", "0ns": the shortest unit, trailing fractional zeros dropped.
std::string format_duration(std::chrono::nanoseconds d);

// Sixteen lowercase hexadecimal digits.
std::string format_certificate_id(std::uint64_t id);

}  // namespace vellumgate
