/*
 * Hands out the one LimitMetrics set, built on the first call.
 */
#include "metrics/limit_metrics.hpp"

namespace vellumgate {

LimitMetrics& limit_metrics() {
    static LimitMetrics metrics;
    return metrics;
}

}  // namespace vellumgate
