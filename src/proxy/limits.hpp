// The per-connection resource limits the accept loop and the connection
// tasks enforce, as read from the configuration at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>

namespace vellumgate {

struct ConnectionLimits {
    // A terminate connection whose handshake has not completed this long
    // after it was accepted is closed.
    std::chrono::seconds handshake_timeout{10};
    // A pumped connection on which no byte moved this long is closed;
    // zero: never.
    std::chrono::seconds idle_timeout{3600};
    // Client connections open at once; at the limit accepting pauses.
    std::size_t max_connections = std::numeric_limits<std::size_t>::max();
};

}  // namespace vellumgate
