/*
 * Records signing times in a histogram and prints counters as debug text. Updates and reads are
 * relaxed and separate, so text printed during an update may show a count that its buckets do not
 * yet add up to.
 */
#include "metrics/registry.hpp"

#include <fmt/format.h>

#include <limits>

namespace vellumgate {

void SignHistogram::observe(std::chrono::nanoseconds elapsed) {
    std::uint64_t micros = 0;
    // Rounds down, and a negative time counts as 0: 500999 ns is 500 microseconds and still falls
    // in the first bucket.
    if (elapsed.count() > 0) micros = static_cast<std::uint64_t>(elapsed.count()) / 1000;
    increment(count);
    add(sum_micros, micros);
    for (std::size_t i = 0; i < SIGN_BUCKETS.size(); ++i) {
        if (micros <= SIGN_BUCKETS[i].bound_micros) {
            // Only the first bucket that fits is raised; a cumulative view has to be summed by the
            // reader.
            increment(buckets[i]);
            return;
        }
    }
    increment(overflow);
}

std::string SignHistogram::debug() const {
    std::string b;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        if (i) b += ", ";
        b += fmt::to_string(load(buckets[i]));
    }
    return fmt::format("SignHistogram {{ buckets: [{}], overflow: {}, count: {}, sum_micros: {} }}", b,
                       load(overflow), load(count), load(sum_micros));
}

GlobalMetrics& global_metrics() {
    static GlobalMetrics metrics;
    return metrics;
}

// Arguments must stay in the order of the placeholders. client_certs and resumed are not printed.
std::string RouteMetrics::debug() const {
    return fmt::format(
        "RouteMetrics {{ connections: {}, handshakes: {}, handshake_errors: {}, upstream_errors: {}, "
        "bytes_in: {}, bytes_out: {}, sign_requests: {}, sign_errors: {}, sign_duration: {}, "
        "cert_refreshes: {}, cert_refresh_errors: {}, cert_rotations: {} }}",
        load(connections), load(handshakes), load(handshake_errors), load(upstream_errors), load(bytes_in),
        load(bytes_out), load(sign_requests), load(sign_errors), sign_duration.debug(), load(cert_refreshes),
        load(cert_refresh_errors), load(cert_rotations));
}

}  // namespace vellumgate
