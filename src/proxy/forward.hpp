// Raw forwarding: passthrough routes and the default upstream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "metrics/registry.hpp"

namespace vellumgate {

class Runtime;

// Connects to `upstream`, writes `hello` (every byte read from the client so
// far) to it unchanged, releases it, then pumps both ways. Counts into
// `route`'s counters, or the default-upstream counters when `route` is null.
// A pump failure is logged and ends the connection normally. `upstream`
// must outlive the call, and so must the client socket and `peer`, which the
// connection's task owns (an idle connection keeps them in one frame only).
asio::awaitable<Status> raw_forward(asio::ip::tcp::socket& client, std::vector<std::uint8_t> hello,
                                    const asio::ip::tcp::endpoint& peer, std::string_view upstream,
                                    std::shared_ptr<RouteMetrics> route, Runtime& runtime,
                                    std::chrono::seconds idle_timeout = std::chrono::seconds(0),
                                    std::optional<std::uint64_t> route_index = std::nullopt);

}  // namespace vellumgate
