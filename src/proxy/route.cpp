/*
 * Chooses the route for a connection and builds the route used when none matches. match_route
 * walks the whole list once, keeping the best candidate so far, and returns a pointer into the
 * caller's vector: it is null when nothing fits and dangles once that vector changes or goes away.
 */
#include "proxy/route.hpp"

#include "proxy/upstream_pool.hpp"

namespace vellumgate {

namespace {

bool ends_with(std::string_view name, std::string_view suffix) {
    // The size test must come first: with a longer suffix the subtraction would wrap and substr
    // would throw.
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool offers_one_of(std::span<const std::string> offered, const std::vector<std::string>& wanted) {
    for (const std::string& w : wanted) {
        for (const std::string& o : offered) {
            if (o == w) return true;
        }
    }
    return false;
}

}  // namespace

const Route* match_route(const std::vector<Route>& routes, std::optional<std::string_view> server_name,
                         std::span<const std::string> offered_alpn) {
    const Route* best = nullptr;
    int best_priority = -1;
    std::size_t best_length = 0;
    bool best_by_alpn = false;
    for (const Route& route : routes) {
        const bool by_alpn = !route.alpn_match.empty();
        if (by_alpn && !offers_one_of(offered_alpn, route.alpn_match)) continue;
        int priority;
        std::size_t length;
        switch (route.sni.kind) {
            case SniMatcher::Kind::Exact:
                if (!server_name || *server_name != route.sni.value) continue;
                priority = 2;
                length = server_name->size();
                break;
            case SniMatcher::Kind::Suffix:
                // The name must be strictly longer than the suffix: for a value of ".a.io",
                // "x.a.io" and "x.y.a.io" match but ".a.io" does not.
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
        // Strict comparisons let the earlier route win a full tie. ALPN only breaks ties: an exact
        // route without a list (2) still beats a suffix route with one (1).
        if (priority > best_priority || (priority == best_priority && length > best_length) ||
            (priority == best_priority && length == best_length && by_alpn && !best_by_alpn)) {
            best = &route;
            best_priority = priority;
            best_length = length;
            best_by_alpn = by_alpn;
        }
    }
    return best;
}

Route default_upstream_route(std::string upstream, const std::vector<std::string>& addresses,
                             std::chrono::seconds fail_for, ProxyProtocolOut proxy_protocol) {
    Route route;
    route.mode = RouteMode::Passthrough;
    route.upstream = std::move(upstream);
    route.proxy_protocol = proxy_protocol;
    // The global series outlive every state: the handle owns nothing.
    route.metrics = std::shared_ptr<RouteMetrics>(std::shared_ptr<void>(), &global_metrics().default_route);
    // Each call builds a new pool, unlike the shared counters above.
    route.upstream_pool = std::make_shared<const UpstreamPool>(addresses, fail_for);
    return route;
}

}  // namespace vellumgate
