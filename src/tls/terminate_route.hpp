// Builds the TLS side of a terminate route at start-up.
#pragma once

#include <memory>

#include "common/error.hpp"
#include "config/config.hpp"
#include "metrics/registry.hpp"

namespace vellumgate {

class TlsServerConfig;
class SwappableCertResolver;
class Runtime;

struct TerminateRouteParts {
    std::shared_ptr<TlsServerConfig> tls;
    std::shared_ptr<SwappableCertResolver> resolver;
};

// Resolves the signer, reads the token, loads or fetches the chain, builds
// the certified key and the TLS settings, logs the route and (for chains
// fetched from the signer) starts the refresh task on `runtime`.
Result<TerminateRouteParts> build_terminate_route(const RouteConfig& route, const ProxyConfig& config,
                                                  std::shared_ptr<RouteMetrics> metrics, Runtime& runtime);

}  // namespace vellumgate
