// Runtime routes and the immutable state shared by the accept loop, the
// connection tasks and the metrics endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "metrics/registry.hpp"
#include "proxy/limits.hpp"
#include "proxy/pump_settings.hpp"

namespace vellumgate {

struct SignerPool;

class SourceTable;
class TlsServerConfig;  // a terminate route's TLS server settings (tls/)
class SwappableCertResolver;
class UpstreamPool;
class AccessLog;

struct Route {
    std::uint64_t index = 0;
    SniMatcher sni;
    RouteMode mode = RouteMode::Passthrough;
    std::string upstream;
    std::optional<std::string> cert;
    std::optional<std::string> cert_name;
    std::optional<std::string> signer;
    std::optional<TokenSource> token;
    std::vector<std::string> alpn;
    ProxyProtocolOut proxy_protocol = ProxyProtocolOut::None;
    // Checks client certificates (ROUTE_<n>_CLIENT_CA), and sends the leaf
    // in its version 2 header.
    bool client_auth = false;
    bool proxy_protocol_client_cert = false;
    std::vector<std::string> alpn_match;  // set: chosen only for a client offering one of these

    std::shared_ptr<RouteMetrics> metrics;
    // The addresses of `upstream`, one or several; never null.
    std::shared_ptr<const UpstreamPool> upstream_pool;
    // Present exactly for terminate routes.
    std::shared_ptr<TlsServerConfig> tls;
    std::shared_ptr<SwappableCertResolver> resolver;
    // A terminate route with several signers: their standing and counters.
    std::shared_ptr<const SignerPool> signer_pool;
};

struct ProxyState {
    std::vector<Route> routes;  // chosen by server name
    // The default upstream: a route without a matcher, never chosen by name,
    // taking what no route takes.
    std::optional<Route> default_route;
    ConnectionLimits limits;
    bool accept_proxy_protocol = false;  // clients must send a PROXY protocol header first
    PumpSettings pump;
    // One record per connection when it ends; none: no access log.
    std::shared_ptr<AccessLog> access_log;
    // The per-source limits, shared by every worker; none when off.
    std::shared_ptr<SourceTable> sources;
    // Some route has an ALPN_MATCH: routing reads the protocols offered.
    bool route_by_alpn = false;
    // TLS_TICKET_KEY_FILE is set: terminate routes share session ticket keys.
    bool shared_ticket_keys = false;
};

// Exact name, then the longest wildcard suffix, then the first catch-all.
// A route with an ALPN_MATCH list takes part only when `offered_alpn` (the
// client's protocols) holds one of its protocols, and then comes before the
// routes of the same name without one.
const Route* match_route(const std::vector<Route>& routes, std::optional<std::string_view> server_name,
                         std::span<const std::string> offered_alpn = {});

// The default upstream as a route: `upstream` as configured, `addresses` its
// elements in order. Its counters are the process's default-upstream
// series, shared by every state built in the process.
Route default_upstream_route(std::string upstream, const std::vector<std::string>& addresses,
                             std::chrono::seconds fail_for, ProxyProtocolOut proxy_protocol);

}  // namespace vellumgate
