// Placeholder until the front end lands.
#include "proxy/route.hpp"

#include <fmt/format.h>

namespace vellumgate {

Result<Route> build_route(const RouteConfig& rc, const ProxyConfig&, Runtime&) {
    return Error(fmt::format("ROUTE_{}: route building is not available yet", rc.index));
}

const Route* match_route(const std::vector<Route>&, std::optional<std::string_view>) { return nullptr; }

}  // namespace vellumgate
