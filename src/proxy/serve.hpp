// One connection's life after accept: the routing decision, then its path.
#pragma once

#include <asio/awaitable.hpp>

namespace vellumgate {

class Connection;

// Serves `conn` on the loop its client socket is bound to until it ends,
// then logs an error that ended it at DEBUG ("connection ended"). A
// connection is handed to its relay once its upstream has its first bytes
// (and a terminated one its handshake), and this returns then; the relay shares `conn`, which must be
// owned by a std::shared_ptr. The connection's access-log record (when there
// is an access log) is written when this returns, or when a relay carrying
// it on ends, or when the proxy stops and drops it half-way (the end is then
// `drain`).
asio::awaitable<void> serve_connection(Connection& conn);

}  // namespace vellumgate
