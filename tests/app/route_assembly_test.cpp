/*
 * Builds one passthrough route from its configuration and checks that the result carries the
 * configured values, has no TLS parts or refresh, starts with fresh counters and is announced in
 * the log.
 */
#include "app/route_assembly.hpp"

#include <gtest/gtest.h>

#include "proxy/harness.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;

TEST(BuildRoute, PassthroughLogsAndStartsWithZeroCounters) {
    LogCapture logs;
    RouteConfig rc;
    rc.index = 7;
    rc.sni = SniMatcher::suffix(".pass.example");
    rc.mode = RouteMode::Passthrough;
    rc.upstream = "10.0.0.9:9443";
    ProxyConfig config;
    config.routes = {rc};
    auto built = build_route(rc, config);
    // Stops here on failure, as the lines below dereference built.
    ASSERT_TRUE(built.ok()) << built.error().alternate();
    EXPECT_FALSE(built->refresh);
    const Route* route = &built->route;
    EXPECT_EQ(route->index, 7u);
    EXPECT_EQ(route->sni, rc.sni);
    EXPECT_EQ(route->upstream, rc.upstream);
    EXPECT_EQ(route->tls, nullptr);
    EXPECT_EQ(route->resolver, nullptr);
    ASSERT_NE(route->metrics, nullptr);
    // Compares the debug text with that of a new RouteMetrics, so every counter shown there is
    // covered without being listed here.
    EXPECT_EQ(route->metrics->debug(), RouteMetrics().debug());
    const std::string line = logs.wait_for("route: passthrough");
    EXPECT_NE(line.find(" INFO vellumgate::proxy: route: passthrough route=7 sni=*.pass.example upstream=10.0.0.9:9443"),
              std::string::npos)
        << line;
}

}  // namespace
}  // namespace vellumgate
