// Building the runtime routes from their configuration at start-up: name
// lookups, token files, the certificate chain (from a file or the signer),
// the certified key and the TLS settings. Nothing here starts background
// work; start-up starts the refresh tasks once every route is built.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "config/config.hpp"
#include "metrics/registry.hpp"
#include "proxy/route.hpp"
#include "remote_key/sign_limits.hpp"
#include "tls/client_trust_refresh.hpp"
#include "tls/refresh.hpp"

namespace vellumgate {

struct AssembledRoute {
    Route route;
    // Present for terminate routes whose chain comes from the signer and is
    // to be re-queried.
    std::optional<RefreshTaskParams> refresh;
    // Present for terminate routes with a client CA: keeps it current.
    std::optional<ClientTrustTaskParams> client_trust;
};

// What every terminate route shares, made once at start-up.
struct SigningLimits {
    std::shared_ptr<SignCap> sign_cap;  // SIGNER_MAX_IN_FLIGHT; none: no cap
    std::size_t jobs_per_worker = 0;    // SIGNER_JOBS_PER_WORKER; 0: no cap
};

// Builds one route and logs it ("route: passthrough" or "route: terminate").
// Errors carry the route number in their outermost context.
Result<AssembledRoute> build_route(const RouteConfig& route, const ProxyConfig& config,
                                   const SigningLimits& limits = {});

}  // namespace vellumgate
