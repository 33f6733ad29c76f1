// The terminate path: TLS ends here, the decrypted stream goes upstream.
#pragma once

#include <asio/awaitable.hpp>

#include "common/error.hpp"

namespace vellumgate {

class Connection;

// Replays every byte read from the client so far to the TLS library, runs
// the handshake with the route's TLS settings (aborted at the connection's
// handshake deadline, or when the client leaves while a signature is
// pending), then connects the route's upstream, sends it the PROXY protocol
// header the route asks for and hands the connection to its relay
// (proxy/connection_relay.hpp), which pumps the decrypted bytes both ways,
// and returns. `conn` must be owned by a std::shared_ptr: the relay shares
// it.
asio::awaitable<Status> terminate_connection(Connection& conn);

}  // namespace vellumgate
