// The per-connection resource limits the accept loop and the connection
// tasks enforce, as read from the configuration at start-up (the defaults
// here, for connections built without it, are the settings table's).
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>

#include "config/settings.hpp"
#include "proxy/overload.hpp"

namespace vellumgate {

struct ConnectionLimits {
    // A terminate connection whose handshake has not completed this long
    // after it was accepted is closed.
    std::chrono::seconds handshake_timeout{settings::number_default("TLS_HANDSHAKE_TIMEOUT_SECS")};
    // A pumped connection on which no byte moved this long is closed;
    // zero: never.
    std::chrono::seconds idle_timeout{settings::number_default("IDLE_TIMEOUT_SECS")};
    // Client connections open at once; at the limit accepting pauses.
    std::size_t max_connections = std::numeric_limits<std::size_t>::max();
    // A connect to one upstream address not completed this long after it
    // began fails like a refused one.
    std::chrono::milliseconds connect_timeout{settings::number_default("UPSTREAM_CONNECT_TIMEOUT_MS")};
    // Shedding of connections not through their handshake; off by default.
    OverloadSettings overload{};
};

}  // namespace vellumgate
