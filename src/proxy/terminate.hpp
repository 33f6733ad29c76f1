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
// header the route asks for and pumps the decrypted bytes both ways. The
// connection must outlive the call (an idle connection keeps it in one frame
// only).
asio::awaitable<Status> terminate_connection(Connection& conn);

}  // namespace vellumgate
