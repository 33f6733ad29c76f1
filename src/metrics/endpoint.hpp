// The metrics HTTP endpoint: GET /metrics (optionally behind Basic auth).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proxy/route.hpp"

namespace vellumgate {

class Runtime;

// Runs forever on a worker loop; each connection is handled on the next
// worker. `expected_authorization` is "Basic <base64(user:password)>".
asio::awaitable<void> serve_metrics(asio::ip::tcp::acceptor listener, std::shared_ptr<const ProxyState> state,
                                    std::optional<std::string> expected_authorization, std::uint64_t start_time,
                                    Runtime& runtime);

}  // namespace vellumgate
