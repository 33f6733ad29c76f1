// Periodic re-query of a signer-fetched certificate, swapping in a new leaf.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "metrics/registry.hpp"
#include "remote_key/config.hpp"

namespace vellumgate {

class SwappableCertResolver;
class Runtime;

inline constexpr std::uint64_t MIN_REFRESH_DELAY = 30;

struct RefreshTaskParams {
    std::shared_ptr<SwappableCertResolver> resolver;
    std::shared_ptr<const RemoteKeyConfig> config;  // certificate_id 0
    std::string name;                               // certificate name queried
    std::uint64_t interval_secs = 0;                // > 0
    std::uint64_t route_index = 0;
    std::shared_ptr<RouteMetrics> metrics;
};

// Seconds to sleep before the next query.
std::uint64_t refresh_delay(std::uint64_t interval, std::optional<std::int64_t> not_after, std::int64_t now);

// Starts the detached refresh task on one of `runtime`'s workers.
void start_refresh_task(RefreshTaskParams params, Runtime& runtime);

}  // namespace vellumgate
