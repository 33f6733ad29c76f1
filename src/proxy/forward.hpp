// Raw forwarding: passthrough routes and the default upstream.
#pragma once

#include <asio/awaitable.hpp>

#include "common/error.hpp"

namespace vellumgate {

class Connection;

// Connects the connection's route's upstream, sends it the PROXY protocol
// header the route asks for and then every byte read from the client so far
// unchanged (released once written), then hands it to its relay
// (proxy/connection_relay.hpp), which pumps both ways, and returns. A pump
// failure is logged and ends the connection normally. `conn` must be owned
// by a std::shared_ptr: the relay shares it.
asio::awaitable<Status> raw_forward(Connection& conn);

}  // namespace vellumgate
