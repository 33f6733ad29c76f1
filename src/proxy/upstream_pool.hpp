// An upstream setting with one or several addresses: new connections take
// them round-robin, and an address whose connect failed is skipped for a
// while so that one dead backend costs no client a failure.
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

class Runtime;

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

    bool several() const { return members_.size() > 1; }
    const std::vector<std::unique_ptr<Member>>& members() const { return members_; }

    // A single address: resolved and connected exactly like a lone upstream.
    // Several: starting at the next one in turn, the addresses not marked
    // down, then those marked down; a failed connect marks its address down
    // for `fail_for` and the next one is tried. The first connection that
    // succeeds, or the error of the last attempt. Each failed attempt that
    // another follows is logged at WARN with `peer`.
    asio::awaitable<Result<asio::ip::tcp::socket>> connect(const asio::ip::tcp::endpoint& peer,
                                                           Runtime& runtime) const;

private:
    std::vector<std::unique_ptr<Member>> members_;
    std::chrono::nanoseconds fail_for_;
    mutable std::atomic<std::size_t> next_{0};
};

// Where a decided connection goes. Refers into the proxy state, which the
// connection's task holds for its whole life.
struct UpstreamTarget {
    std::string_view text;               // the setting as configured (logs, errors)
    const UpstreamPool* pool = nullptr;  // null: `text` is one address, connected directly
};

// Connects through the pool, or to `text` when there is none.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_target(UpstreamTarget target,
                                                              const asio::ip::tcp::endpoint& peer, Runtime& runtime);

}  // namespace vellumgate
