// Connecting to an upstream given as "host:port" text.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/settings.hpp"

namespace vellumgate {

class BlockingPool;

// Turns "host:port" (IPv6 literals in brackets) into addresses. A literal IP
// address is used as is; a name is looked up on `lookups`, never on the
// calling loop. No address found is an error.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve_upstream(std::string_view host_port,
                                                                             BlockingPool& lookups);

inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{
    settings::number_default("UPSTREAM_CONNECT_TIMEOUT_MS")};

// Tries `endpoints` in order; the first connection that succeeds, or the
// error of the last attempt. Each attempt has `timeout` to complete; one that
// has not is abandoned ("connect timed out after {} ms") and counted in
// vellumgate_upstream_connect_timeouts_total.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_endpoints(
    std::vector<asio::ip::tcp::endpoint> endpoints, std::chrono::milliseconds timeout = DEFAULT_CONNECT_TIMEOUT);

// Resolves `host_port` anew and tries its addresses in order, returning the
// first connection that succeeds, or the error of the last attempt. The
// socket is bound to the calling coroutine's loop. Each address has
// `timeout` to take the connection. `host_port` must outlive the call.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_upstream(
    std::string_view host_port, BlockingPool& lookups, std::chrono::milliseconds timeout = DEFAULT_CONNECT_TIMEOUT);

}  // namespace vellumgate
