// Connecting to an upstream given as "host:port" text.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vellumgate {

class BlockingPool;

// Turns "host:port" (IPv6 literals in brackets) into addresses. A literal IP
// address is used as is; a name is looked up on `lookups`, never on the
// calling loop. No address found is an error.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve_upstream(std::string_view host_port,
                                                                             BlockingPool& lookups);

// Tries `endpoints` in order; the first connection that succeeds, or the
// error of the last attempt.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints);

// Resolves `host_port` anew and tries its addresses in order, returning the
// first connection that succeeds, or the error of the last attempt. The
// socket is bound to the calling coroutine's loop. No timeout beyond the
// operating system's. `host_port` must outlive the call.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_upstream(std::string_view host_port, BlockingPool& lookups);

}  // namespace vellumgate
