/*
 * Checks which route match_route picks for a server name and, in the second test, for the
 * protocols the client offered over ALPN. Both tests number their routes from 1 in list order, so
 * an expected value points at a position in the list, and an empty one means that no route may
 * match. Each test is a table of cases run by one loop, which reads the number from the returned
 * route and compares it with the table.
 */
#include "proxy/route.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "harness.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;

// Numbers the routes from 1 in the order given: routes_of({any, any}) yields numbers 1 and 2. The
// upstream address is only there to fill the route, as no test here connects to it.
std::vector<Route> routes_of(std::initializer_list<SniMatcher> matchers) {
    std::vector<Route> out;
    std::uint64_t n = 1;
    for (const auto& m : matchers) out.push_back(passthrough_route(n++, m, "127.0.0.1:1"));
    return out;
}

TEST(MatchRoute, PicksExactThenLongestSuffixThenFirstCatchAll) {
    const auto any = SniMatcher::any();
    auto exact = [](const char* n) { return SniMatcher::exact(n); };
    auto suffix = [](const char* s) { return SniMatcher::suffix(s); };
    struct Case {
        const char* what;
        std::vector<Route> routes;
        // Empty when the client sent no server name; only a catch-all can match then.
        std::optional<std::string_view> name;
        std::optional<std::uint64_t> expected;  // route number
    };
    // The order of the list matters only between equals. With {any, .d.example, n.d.example}, the
    // name "n.d.example" gives 3 although its route is last. "d.example" does not end in
    // ".d.example", so it gives 1, and ".d.example" itself also gives 1, because a suffix needs at
    // least one character in front of it.
    const std::vector<Case> cases = {
        {"empty list", {}, "a.example", std::nullopt},
        {"empty list, no name", {}, std::nullopt, std::nullopt},
        {"exact", routes_of({exact("a.example")}), "a.example", 1},
        {"exact differs", routes_of({exact("a.example")}), "b.example", std::nullopt},
        {"exact is not a prefix match", routes_of({exact("a.example")}), "a.example.org", std::nullopt},
        {"trailing dot is significant", routes_of({exact("a.example")}), "a.example.", std::nullopt},
        {"catch-all, wildcard, exact: exact wins", routes_of({any, suffix(".d.example"), exact("n.d.example")}),
         "n.d.example", 3},
        {"catch-all, wildcard, exact: wildcard for other names under D",
         routes_of({any, suffix(".d.example"), exact("n.d.example")}), "x.y.d.example", 2},
        {"catch-all, wildcard, exact: D itself takes the catch-all",
         routes_of({any, suffix(".d.example"), exact("n.d.example")}), "d.example", 1},
        {"catch-all, wildcard, exact: dot and D takes the catch-all",
         routes_of({any, suffix(".d.example"), exact("n.d.example")}), ".d.example", 1},
        {"catch-all, wildcard, exact: unrelated name", routes_of({any, suffix(".d.example"), exact("n.d.example")}),
         "other.test", 1},
        {"longest suffix wins, shorter listed first", routes_of({suffix(".example"), suffix(".d.example")}),
         "x.d.example", 2},
        {"longest suffix wins, longer listed first", routes_of({suffix(".d.example"), suffix(".example")}),
         "x.d.example", 1},
        {"shorter suffix for names outside the longer", routes_of({suffix(".d.example"), suffix(".example")}),
         "x.e.example", 2},
        {"duplicate exact: lower number wins", routes_of({exact("a.example"), exact("a.example")}), "a.example", 1},
        {"duplicate wildcard: lower number wins", routes_of({suffix(".example"), suffix(".example")}), "a.example", 1},
        {"no name, no catch-all", routes_of({exact("a.example"), suffix(".example")}), std::nullopt, std::nullopt},
        {"no name, two catch-alls: the first", routes_of({exact("a.example"), any, any}), std::nullopt, 2},
        {"name under no route, no catch-all", routes_of({exact("a.example"), suffix(".b.example")}), "c.example",
         std::nullopt},
        {"configured name is lowercased: matches lowercased server name", routes_of({exact("mixed.example")}),
         "mixed.example", 1},
    };
    for (const auto& c : cases) {
        // A null result leaves the optional empty, so one comparison covers both a wrong route and
        // a match where none was due.
        const Route* got = match_route(c.routes, c.name);
        std::optional<std::uint64_t> index;
        if (got) index = got->index;
        EXPECT_EQ(index, c.expected) << c.what;
    }
}

// The name is settled first, from exact through wildcard to catch-all, and ALPN only decides among
// routes at the same level. There a route whose list holds an offered protocol beats one without a
// list, and a route whose list holds none of them is out. If nothing at that level remains, the
// next one is tried.
TEST(MatchRoute, AlpnMatchChoosesAmongRoutesOfOneName) {
    // Route n: its matcher and its ALPN_MATCH list (empty: none).
    auto route = [](std::uint64_t n, SniMatcher sni, std::vector<std::string> match) {
        Route r = passthrough_route(n, std::move(sni), "127.0.0.1:1");
        r.alpn_match = std::move(match);
        return r;
    };
    const auto app = SniMatcher::exact("app.example");
    const auto wild = SniMatcher::suffix(".example");
    // For app.example, offering only "http/1.1" rules out routes 2 and 3 and leaves 1. Offering
    // {"h3", "h2"} fits both 2 and 3, and 2 wins by its place in the list, not by the client's
    // order.
    const std::vector<Route> split = {route(1, app, {}), route(2, app, {"h2"}), route(3, app, {"xmpp-client", "h3"}),
                                      route(4, wild, {"h2"}), route(5, SniMatcher::any(), {})};
    // Here app.example has no route without a list, so an offer without "h2" must fall through to
    // the wildcards and give 2. "H2" ends there too, because protocol names are compared byte for
    // byte.
    const std::vector<Route> only_alpn = {route(1, app, {"h2"}), route(2, wild, {}), route(3, wild, {"acme-tls/1"})};
    struct Case {
        const char* what;
        // Points at one of the two lists above, which must therefore outlive the cases.
        const std::vector<Route>* routes;
        std::optional<std::string_view> name;
        std::vector<std::string> offered;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"h2 offered: the h2 route, though the plain one comes first", &split, "app.example", {"http/1.1", "h2"}, 2},
        {"first matching route of the name", &split, "app.example", {"h3", "h2"}, 2},
        {"second list", &split, "app.example", {"xmpp-client"}, 3},
        {"nothing matching: the route without ALPN_MATCH", &split, "app.example", {"http/1.1"}, 1},
        {"no ALPN at all: the route without ALPN_MATCH", &split, "app.example", {}, 1},
        {"exact name still beats a matching wildcard", &split, "app.example", {"h2"}, 2},
        {"wildcard by ALPN", &split, "b.example", {"h2"}, 4},
        {"wildcard not offered: catch-all", &split, "b.example", {"http/1.1"}, 5},
        {"exact name unmatched falls to the wildcard", &only_alpn, "app.example", {"http/1.1"}, 2},
        {"wildcard ALPN route beats the earlier plain wildcard", &only_alpn, "c.example", {"acme-tls/1"}, 3},
        {"case matters in protocol names", &only_alpn, "app.example", {"H2"}, 2},
    };
    for (const auto& c : cases) {
        const Route* got = match_route(*c.routes, c.name, c.offered);
        std::optional<std::uint64_t> index;
        if (got) index = got->index;
        EXPECT_EQ(index, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace vellumgate
