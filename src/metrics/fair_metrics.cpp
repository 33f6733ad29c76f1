/*
 * Hands out the one FairMetrics set, built on the first call.
 */
#include "metrics/fair_metrics.hpp"

namespace vellumgate {

FairMetrics& fair_metrics() {
    static FairMetrics metrics;
    return metrics;
}

}  // namespace vellumgate
