// The descriptor limit and the connection limit derived from it.
#pragma once

#include <cstdint>

namespace vellumgate {

// Raises the soft RLIMIT_NOFILE to the hard one (as nginx and HAProxy do)
// and returns the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// Connections the descriptor limit allows: two descriptors each (client
// and upstream), after a reserve for the listeners, the metrics endpoint,
// the runtime's own descriptors, the blocking pool and `signer_in_flight`
// signer sockets (at most a quarter of the limit). At least 1.
std::uint64_t default_max_connections(std::uint64_t descriptor_limit, std::uint64_t signer_in_flight);

}  // namespace vellumgate
