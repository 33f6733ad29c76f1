// Counters of the fair-share limits: the upstream connect deadline, the
// per-source limits and overload shedding, rendered after every other family.
#pragma once

#include "metrics/registry.hpp"

namespace vellumgate {

struct FairMetrics {
    // Upstream connects abandoned at UPSTREAM_CONNECT_TIMEOUT_MS.
    Counter upstream_connect_timeouts{0};
    // Connections refused by a per-source limit, by reason.
    Counter refused_source_connections{0};  // MAX_CONNECTIONS_PER_SOURCE
    Counter refused_handshake_rate{0};      // HANDSHAKES_PER_SOURCE_PER_SEC
    // A gauge: sources the per-source table tracks now.
    Counter source_entries{0};
    // Connections cut under overload, by the phase they had not finished.
    Counter shed_client_hello{0};
    Counter shed_handshake{0};
};

// The process's one set.
FairMetrics& fair_metrics();

}  // namespace vellumgate
