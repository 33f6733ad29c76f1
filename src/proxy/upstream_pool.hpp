// An upstream setting's addresses, one or several: new connections take
// them round-robin, and an address whose connect failed is skipped for a
// while so that one dead backend costs no client a failure. One address is
// a pool of one: it is tried every time, since an address marked down is
// still tried once those in good standing are exhausted.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "metrics/registry.hpp"

namespace vellumgate {

class BlockingPool;

class UpstreamPool {
public:
    struct Member {
        std::string address;  // host:port as configured
        std::shared_ptr<UpstreamMetrics> metrics = std::make_shared<UpstreamMetrics>();
        // Skipped until then (steady clock, nanoseconds since its epoch).
        std::atomic<std::int64_t> down_until{0};
    };

    // `addresses`: the setting's elements in order, at least one.
    UpstreamPool(const std::vector<std::string>& addresses, std::chrono::seconds fail_for);

    const std::vector<std::unique_ptr<Member>>& members() const { return members_; }

    // Starting at the next one in turn, the addresses not marked down, then
    // those marked down; a failed connect marks its address down for
    // `fail_for` and the next one is tried. Each address is resolved anew
    // (names on `lookups`). The first connection that succeeds, or the
    // error of the last attempt. Each failed attempt that another follows is
    // logged at WARN with `peer`. A connect not done within `timeout` fails
    // like a refused one.
    asio::awaitable<Result<asio::ip::tcp::socket>> connect(const asio::ip::tcp::endpoint& peer, BlockingPool& lookups,
                                                           std::chrono::milliseconds timeout) const;

private:
    std::vector<std::unique_ptr<Member>> members_;
    std::chrono::nanoseconds fail_for_;
    mutable std::atomic<std::size_t> next_{0};
};

}  // namespace vellumgate
