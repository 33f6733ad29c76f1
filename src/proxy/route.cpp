#include "proxy/route.hpp"

#include "common/log.hpp"
#include "tls/terminate_route.hpp"

namespace vellumgate {

Result<Route> build_route(const RouteConfig& rc, const ProxyConfig& config, Runtime& runtime) {
    Route route;
    route.index = rc.index;
    route.sni = rc.sni;
    route.mode = rc.mode;
    route.upstream = rc.upstream;
    route.cert = rc.cert;
    route.cert_name = rc.cert_name;
    route.signer = rc.signer;
    route.token = rc.token;
    route.alpn = rc.alpn;
    route.metrics = std::make_shared<RouteMetrics>();

    if (rc.mode == RouteMode::Passthrough) {
        // The matcher's display form and the upstream are displayed values,
        // printed bare like addresses.
        VG_INFO("vellumgate::proxy", "route: passthrough", log::field("route", rc.index),
                log::field("sni", rc.sni.display()), log::field("upstream", rc.upstream));
        return route;
    }

    auto parts = build_terminate_route(rc, config, route.metrics, runtime);
    if (!parts) return std::move(parts).error();
    route.tls = std::move(parts->tls);
    route.resolver = std::move(parts->resolver);
    return route;
}

namespace {

bool ends_with(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

const Route* match_route(const std::vector<Route>& routes, std::optional<std::string_view> server_name) {
    const Route* best = nullptr;
    int best_priority = -1;
    std::size_t best_length = 0;
    for (const Route& route : routes) {
        int priority;
        std::size_t length;
        switch (route.sni.kind) {
            case SniMatcher::Kind::Exact:
                if (!server_name || *server_name != route.sni.value) continue;
                priority = 2;
                length = server_name->size();
                break;
            case SniMatcher::Kind::Suffix:
                if (!server_name || server_name->size() <= route.sni.value.size() ||
                    !ends_with(*server_name, route.sni.value)) {
                    continue;
                }
                priority = 1;
                length = route.sni.value.size();
                break;
            case SniMatcher::Kind::Any:
            default:
                priority = 0;
                length = 0;
                break;
        }
        if (priority > best_priority || (priority == best_priority && length > best_length)) {
            best = &route;
            best_priority = priority;
            best_length = length;
        }
    }
    return best;
}

}  // namespace vellumgate
