#include "app/metrics_view.hpp"

#include "remote_key/cert_info.hpp"
#include "tls/resolver.hpp"

namespace vellumgate {

MetricsView metrics_view(const ProxyState& state, std::uint64_t start_time) {
    MetricsView view;
    view.start_time = start_time;
    view.routes.reserve(state.routes.size());
    for (const Route& route : state.routes) {
        RouteView& v = view.routes.emplace_back();
        v.index = route.index;
        v.sni = route.sni.display();
        v.terminate = route.mode == RouteMode::Terminate;
        v.upstream = route.upstream;
        v.metrics = route.metrics;
        if (route.resolver) {
            v.certificate = [resolver = route.resolver] {
                const auto leaf = resolver->current_leaf();
                return ServedCertificate{certificate_id(leaf), cert_not_after(leaf)};
            };
        }
    }
    return view;
}

}  // namespace vellumgate
