// Placeholder until TLS termination lands: terminate routes fail start-up
// with a clear error rather than being skipped.
#include "tls/terminate_route.hpp"

#include <fmt/format.h>

namespace vellumgate {

Result<TerminateRouteParts> build_terminate_route(const RouteConfig& route, const ProxyConfig&,
                                                  std::shared_ptr<RouteMetrics>, Runtime&) {
    return Error("terminate routes are not supported by this build")
        .context(fmt::format("ROUTE_{}", route.index));
}

}  // namespace vellumgate
