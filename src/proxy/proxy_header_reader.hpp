// Reading the PROXY protocol header a front balancer sends before a
// connection's first byte.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "preface/proxy_header.hpp"

namespace vellumgate {

struct ProxyHeaderOutcome {
    enum class Kind { Done, Invalid };
    Kind kind = Kind::Invalid;
    std::optional<ProxyAddresses> addresses;  // Done: none keeps the real peer (LOCAL, UNSPEC, UNKNOWN)
    std::string reason;                       // Invalid: why, for the log
};

// Reads a version 1 or 2 header from the connection's first bytes into
// `buffer`, under `deadline`, then removes it from `buffer`: what is left
// there is the start of the ClientHello. Anything but a complete, valid
// header before the deadline (truncated, oversized, malformed, slow, closed,
// a read error) is Invalid with its reason. The socket is left in
// non-blocking mode.
asio::awaitable<ProxyHeaderOutcome> read_proxy_header(asio::ip::tcp::socket& socket, std::vector<std::uint8_t>& buffer,
                                                      std::chrono::steady_clock::time_point deadline);

// The endpoint a header names.
asio::ip::tcp::endpoint to_tcp_endpoint(const ProxyEndpoint& endpoint);

}  // namespace vellumgate
