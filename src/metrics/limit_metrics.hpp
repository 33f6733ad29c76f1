// Counters of the connection limits, rendered after every other family.
#pragma once

#include "metrics/registry.hpp"

namespace vellumgate {

struct LimitMetrics {
    Counter open_connections{0};  // a gauge: client connections open now
    Counter idle_timeouts{0};     // connections closed by IDLE_TIMEOUT_SECS
};

// The process's one set.
LimitMetrics& limit_metrics();

}  // namespace vellumgate
