// A route's signers when it has several: their order, their shared health
// and the route's counters for each.
//
// Health is kept per signer address for the whole process (every route and
// every thread sees the same standing) in atomics; reading or changing it
// takes no lock. A signer that let an attempt time out, or whose socket
// reported an error, is down for a while and tried last meanwhile; any
// answer marks it up again.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/registry.hpp"

namespace vellumgate {

class SignerHealth {
public:
    using Clock = std::chrono::steady_clock;

    explicit SignerHealth(asio::ip::udp::endpoint addr) : addr_(addr) {}

    const asio::ip::udp::endpoint& addr() const { return addr_; }
    // Down and not yet expired: tried after the signers in good standing.
    bool down_at(Clock::time_point now) const;
    // The last word about it: false from a timeout or socket error until the
    // next answer, whatever the expiry (what the up/down gauge shows).
    bool up() const { return !down_.load(std::memory_order_relaxed); }

    // Logs WARN only when it was up; a signer already down gets a new expiry.
    void mark_down(Clock::time_point now, std::chrono::seconds down_for, std::string_view reason);
    // Logs INFO only when it was down.
    void mark_up();

private:
    asio::ip::udp::endpoint addr_;
    std::atomic<bool> down_{false};
    std::atomic<Clock::rep> down_until_{0};  // time_since_epoch of the expiry
};

// The process's one health record for `addr` (created on first use; meant
// for route building, not for the hot path).
std::shared_ptr<SignerHealth> signer_health(const asio::ip::udp::endpoint& addr);

struct PoolMember {
    std::shared_ptr<SignerHealth> health;
    std::shared_ptr<SignerMetrics> counters;
    const asio::ip::udp::endpoint& addr() const { return health->addr(); }
};

struct SignerPool {
    std::vector<PoolMember> members;  // as configured; at least two
    std::chrono::seconds down_for{5};
    std::chrono::milliseconds hedge{0};  // zero: no hedged requests

    // "a:1,b:2": the addresses as configured, resolved.
    std::string addresses() const;
    // Indices of `members`, those in good standing first, each group in
    // configured order.
    std::vector<std::size_t> order(SignerHealth::Clock::time_point now) const;
};

}  // namespace vellumgate
