// What the metrics document shows of the running routes.
#pragma once

#include <cstdint>

#include "metrics/exposition.hpp"
#include "proxy/route.hpp"

namespace vellumgate {

// Labels and counters of every route, and for terminate routes a reader of
// the certificate served at the time of each scrape.
MetricsView metrics_view(const ProxyState& state, std::uint64_t start_time);

}  // namespace vellumgate
