/*
 * Builds the view of the running routes that each scrape reads. Labels are copied once, while
 * changing values are reached through shared counters or through callables that run at scrape
 * time. The callables capture their own handles instead of a reference to the state or a route.
 */
#include "app/metrics_view.hpp"

#include "proxy/access_log.hpp"
#include "proxy/upstream_pool.hpp"
#include "certs/cert_info.hpp"
#include "remote_key/signer_pool.hpp"
#include "tls/resolver.hpp"

namespace vellumgate {

MetricsView metrics_view(const ProxyState& state, std::uint64_t start_time) {
    MetricsView view;
    view.start_time = start_time;
    view.proxy_protocol_in = state.accept_proxy_protocol;
    if (state.access_log) view.access_log_dropped = [log = state.access_log] { return log->dropped(); };
    view.per_source_limits = state.sources != nullptr;
    view.overload_shedding = state.limits.overload.high_water != 0;
    view.shared_ticket_keys = state.shared_ticket_keys;
    view.routes.reserve(state.routes.size());
    for (const Route& route : state.routes) {
        RouteView& v = view.routes.emplace_back();
        v.index = route.index;
        v.sni = route.sni.display();
        v.terminate = route.mode == RouteMode::Terminate;
        v.client_auth = route.client_auth;
        v.upstream = route.upstream;
        v.metrics = route.metrics;
        if (route.resolver) {
            // The leaf is fetched once per call, so the id and the expiry describe the same
            // certificate even if another is swapped in meanwhile.
            v.certificate = [resolver = route.resolver] {
                const auto leaf = resolver->current_leaf();
                return ServedCertificate{certificate_id(leaf), cert_not_after(leaf)};
            };
        }
        if (route.signer_pool) {
            for (const PoolMember& m : route.signer_pool->members) {
                v.signers.push_back(
                    {format_endpoint(m.addr()), m.counters, [health = m.health] { return health->up(); }});
            }
        }
    }
    // A null pool adds nothing, and the label is the route's index or "default". Route 3 with two
    // upstreams gives two entries labelled "3", one per member.
    auto add_upstreams = [&view](std::string route, const UpstreamPool* pool) {
        // A pool of one is the upstream itself, already shown by its route.
        if (!pool || pool->members().size() < 2) return;
        for (const auto& member : pool->members()) view.upstreams.push_back({route, member->address, member->metrics});
    };
    for (const Route& route : state.routes) add_upstreams(std::to_string(route.index), route.upstream_pool.get());
    if (state.default_route) add_upstreams("default", state.default_route->upstream_pool.get());
    return view;
}

}  // namespace vellumgate
