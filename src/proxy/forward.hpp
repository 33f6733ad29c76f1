// Raw forwarding: passthrough routes and the default upstream.
#pragma once

#include <asio/awaitable.hpp>

#include "common/error.hpp"

namespace vellumgate {

class Connection;

// Connects the connection's route's upstream, sends it the PROXY protocol
// header the route asks for and then every byte read from the client so far
// unchanged (released once written), then pumps both ways. A pump failure
// is logged and ends the connection normally. The connection must outlive
// the call (an idle connection keeps it in one frame only).
asio::awaitable<Status> raw_forward(Connection& conn);

}  // namespace vellumgate
