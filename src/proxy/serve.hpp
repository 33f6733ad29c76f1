// One connection's life after accept: the routing decision, then its path.
#pragma once

#include <asio/awaitable.hpp>

namespace vellumgate {

class Connection;

// Serves `conn` on the loop its client socket is bound to until it ends,
// then logs an error that ended it at DEBUG ("connection ended").
// Its facts are complete when this returns, and its access-log record (when
// there is an access log) is written then, or when the proxy stops and
// drops the coroutine half-way (the end is then `drain`).
asio::awaitable<void> serve_connection(Connection& conn);

}  // namespace vellumgate
