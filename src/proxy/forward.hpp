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
#include "proxy/proxy_header_out.hpp"
#include "proxy/pump_settings.hpp"
#include "proxy/upstream_pool.hpp"

namespace vellumgate {

class Runtime;

// Connects to `upstream`, writes the PROXY protocol header `header` describes
// (when not null) and then `hello` (every byte read from the client so far)
// unchanged, releases it, then pumps both ways as `pump_settings` says. Counts into
// `route`'s counters, or the default-upstream counters when `route` is null.
// A pump failure is logged and ends the connection normally. What `upstream`
// refers to must outlive the call, and so must the client socket and `peer`, which the
// connection's task owns (an idle connection keeps them in one frame only).
asio::awaitable<Status> raw_forward(asio::ip::tcp::socket& client, std::vector<std::uint8_t> hello,
                                    const asio::ip::tcp::endpoint& peer, UpstreamTarget upstream,
                                    std::unique_ptr<ProxyHeaderFacts> header, std::shared_ptr<RouteMetrics> route, Runtime& runtime,
                                    PumpSettings pump_settings,
                                    std::chrono::seconds idle_timeout = std::chrono::seconds(0),
                                    std::optional<std::uint64_t> route_index = std::nullopt);

}  // namespace vellumgate
