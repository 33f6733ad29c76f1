// The routing decision: a connection's first bytes (a PROXY protocol header
// when clients must send one, then the ClientHello) pick where it goes.
#pragma once

#include <asio/awaitable.hpp>

#include "common/error.hpp"

namespace vellumgate {

class Connection;

// Where a decided connection goes next.
struct Routing {
    enum class Path { Closed, Forward, Terminate };
    Path path = Path::Closed;
    Status result = Ok{};  // Closed: how the connection ends
};

// Reads the first bytes under the connection's hello deadline, counts and
// logs the outcome and, for Forward and Terminate, chooses the connection's
// route (the default upstream's when the bytes are not TLS or no route
// matches). The bytes read stay in the connection for the path to replay.
asio::awaitable<Routing> decide_route(Connection& conn);

}  // namespace vellumgate
