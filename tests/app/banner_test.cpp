/*
 * Compares the startup text from banner_text, and the port_suffix helper, with literal strings.
 * Address lookups are replaced by closures, so the results do not depend on the machine's network:
 * answers gives a fixed reply for each family, and never fails the test when it is called. Two
 * whole texts are compared for equality, which pins spacing and blank lines, while the other
 * banner checks search for a fragment. Routes come from the route helper, which fills in only the
 * fields the tests vary.
 */
#include <gtest/gtest.h>

#include "app/banner.hpp"

namespace vellumgate {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// The lambda copies the two pointers, not the text behind them, so the arguments must outlive the
// probe, as string literals do. A null pointer stands for a family with no outbound address.
OutboundProbe answers(const char* v4, const char* v6) {
    return [=](AddressFamily family) -> std::optional<asio::ip::address> {
        // The family only selects the argument; the text is not checked against it. That lets one
        // case answer a V4 query with an IPv6 address.
        const char* a = family == AddressFamily::V4 ? v4 : v6;
        if (!a) return std::nullopt;
        return make_address(a);
    };
}

// A probe that must not be consulted.
OutboundProbe never() {
    // ADD_FAILURE records the failure and carries on, so the lambda can still return a value. A
    // fatal assertion would not compile in a lambda that returns something.
    return [](AddressFamily) -> std::optional<asio::ip::address> {
        ADD_FAILURE() << "the outbound probe was used for a specific listen address";
        return std::nullopt;
    };
}

// The host is the address with each dot or colon turned into a dash, then a dot and the magic
// domain: 2001:db8::5 gives 2001-db8--5. A wildcard listen address is replaced by the probe's
// answer for its own family, or by that family's loopback. So "::" with only a V4 answer gives
// ::1, written --1.
TEST(Banner, SampleUrlHost) {
    struct Case {
        const char* listen;
        std::uint16_t port;
        OutboundProbe probe;
        const char* magic;
        std::string url_line;
    } cases[] = {
        {"0.0.0.0", 8443, answers("192.0.2.10", nullptr), "sslip.io", "      https://192-0-2-10.sslip.io:8443/"},
        {"0.0.0.0", 443, answers("192.0.2.10", nullptr), "nip.io", "      https://192-0-2-10.nip.io/"},
        {"0.0.0.0", 8443, answers(nullptr, nullptr), "sslip.io", "      https://127-0-0-1.sslip.io:8443/"},
        {"198.51.100.7", 9000, never(), "sslip.io", "      https://198-51-100-7.sslip.io:9000/"},
        {"::", 8443, answers("192.0.2.10", nullptr), "sslip.io", "      https://--1.sslip.io:8443/"},
        {"::", 8443, answers(nullptr, "2001:db8::5"), "sslip.io", "      https://2001-db8--5.sslip.io:8443/"},
        {"::1", 1, never(), "sslip.io", "      https://--1.sslip.io:1/"},
        {"127.0.0.1", 8443, never(), "", "      https://127-0-0-1.:8443/"},
        // A probe answering with the wrong family falls back to loopback.
        {"0.0.0.0", 8443, answers("2001:db8::5", nullptr), "x", "      https://127-0-0-1.x:8443/"},
    };
    for (Case& c : cases) {
        ProxyConfig config;
        config.default_upstream = "u:1";
        std::string text = banner_text(tcp::endpoint(make_address(c.listen), c.port), config, c.magic, c.probe);
        // The newlines on both sides make this a whole-line match. On port 443 the line must
        // therefore end right after the host and slash, with no port in between.
        EXPECT_NE(text.find("\n" + c.url_line + "\n"), std::string::npos) << c.listen << "\n" << text;
    }
}

// The index is independent of the position in the vector: a route built with 7 is printed as [7]
// even when it is fourth in the list.
RouteConfig route(std::uint64_t index, RouteMode mode, SniMatcher sni, std::string upstream) {
    RouteConfig r;
    r.index = index;
    r.mode = mode;
    r.sni = std::move(sni);
    r.upstream = std::move(upstream);
    return r;
}

TEST(Banner, WholeTextWithRoutesDefaultAndMetrics) {
    ProxyConfig config;
    // The patterns sit on both sides of the 24-character column. "app.example.com" has 15
    // characters and gets 9 spaces of fill, the 24-character name gets none, and the 30-character
    // name is printed in full and pushes its arrow to the right.
    config.routes = {
        route(0, RouteMode::Terminate, SniMatcher::exact("app.example.com"), "127.0.0.1:8080"),
        route(1, RouteMode::Passthrough, SniMatcher::exact("db.example.com"), "10.0.0.5:5432"),
        route(2, RouteMode::Terminate, SniMatcher::suffix(".example.com"), "127.0.0.1:8081"),
        route(7, RouteMode::Terminate, SniMatcher::any(), "127.0.0.1:8082"),
        route(12, RouteMode::Passthrough, SniMatcher::exact("exactly-twenty-four.char"), "u:1"),
        route(13, RouteMode::Terminate, SniMatcher::exact("thirty-characters-long.example"), "u:2"),
    };
    config.default_upstream = "127.0.0.1:9999";
    // Port 0 is printed as configured, without being treated as unset.
    config.metrics_listen = "0.0.0.0:0";
    // Having credentials is what selects "(basic auth)" in the metrics line; neither the user nor
    // the password appears in the expected text.
    config.metrics_basic_auth = BasicAuth{"prom", "pw"};

    // Terminate rows end with an example URL and passthrough rows do not. The pattern goes into
    // that URL unchanged, so a wildcard stays a star. "terminate" is followed by two spaces and
    // "passthrough" by one, which puts their patterns one column apart.
    const std::string expected =
        "\n"
        "  vellumgate is listening on 0.0.0.0:8443\n"
        "  TLS is terminated here by you. Only handshake signing is delegated.\n"
        "\n"
        "  Sample URL (point a sslip.io magic host at this machine):\n"
        "      https://203-0-113-9.sslip.io:8443/\n"
        "\n"
        "  Routes:\n"
        "      [0] terminate  app.example.com          -> 127.0.0.1:8080   e.g. https://app.example.com:8443/\n"
        "      [1] passthrough db.example.com           -> 10.0.0.5:5432\n"
        "      [2] terminate  *.example.com            -> 127.0.0.1:8081   e.g. https://*.example.com:8443/\n"
        "      [7] terminate  *                        -> 127.0.0.1:8082   e.g. https://*:8443/\n"
        "      [12] passthrough exactly-twenty-four.char -> u:1\n"
        "      [13] terminate  thirty-characters-long.example -> u:2   e.g. https://thirty-characters-long.example:8443/\n"
        "      [*] default (raw)                          -> 127.0.0.1:9999\n"
        "\n"
        "  Prometheus metrics: http://0.0.0.0:0/metrics (basic auth)\n"
        "\n"
        "  Run `vellumgate --help` for all options.\n"
        "\n";
    // The probed address reaches only the sample URL; the listening line keeps 0.0.0.0.
    EXPECT_EQ(banner_text(tcp::endpoint(make_address("0.0.0.0"), 8443), config, "sslip.io",
                          answers("203.0.113.9", nullptr)),
              expected);
}

TEST(Banner, Port443AndOptionalSections) {
    ProxyConfig config;
    config.routes = {route(3, RouteMode::Terminate, SniMatcher::exact("a.example"), "u:1")};
    std::string text = banner_text(tcp::endpoint(make_address("::1"), 443), config, "sslip.io", never());
    // The listening line puts brackets round an IPv6 address and shows port 443, while the URLs
    // leave that port out. With no default upstream and no metrics address, their lines vanish
    // without leaving an extra blank line.
    EXPECT_EQ(text,
              "\n"
              "  vellumgate is listening on [::1]:443\n"
              "  TLS is terminated here by you. Only handshake signing is delegated.\n"
              "\n"
              "  Sample URL (point a sslip.io magic host at this machine):\n"
              "      https://--1.sslip.io/\n"
              "\n"
              "  Routes:\n"
              "      [3] terminate  a.example                -> u:1   e.g. https://a.example/\n"
              "\n"
              "  Run `vellumgate --help` for all options.\n"
              "\n");

    // The reverse case: without routes, the heading is still printed for the default row alone.
    ProxyConfig no_routes;
    no_routes.default_upstream = "d:1";
    no_routes.metrics_listen = "127.0.0.1:9100";
    text = banner_text(tcp::endpoint(make_address("127.0.0.1"), 8443), no_routes, "sslip.io", never());
    EXPECT_NE(text.find("  Routes:\n      [*] default (raw)                          -> d:1\n\n"
                        "  Prometheus metrics: http://127.0.0.1:9100/metrics (no auth)\n\n"),
              std::string::npos)
        << text;
}

TEST(Banner, FillCountsCharactersNotBytes) {
    ProxyConfig config;
    // Filling by byte length would add 11 spaces instead of 13 and move the arrow two columns to
    // the left.
    config.routes = {route(0, RouteMode::Passthrough, SniMatcher::exact("\u00e9t\u00e9.example"), "u:1")};
    std::string text = banner_text(tcp::endpoint(make_address("127.0.0.1"), 1), config, "m", never());
    // 11 characters, 13 bytes: filled with 13 spaces to 24 characters, then " -> ".
    EXPECT_NE(text.find("passthrough \u00e9t\u00e9.example              -> u:1\n"), std::string::npos) << text;
}

TEST(Banner, PortSuffix) {
    // Only 443, the HTTPS default, yields an empty suffix here; 0 and 65535 are the ends of the
    // port range.
    EXPECT_EQ(port_suffix(443), "");
    EXPECT_EQ(port_suffix(8443), ":8443");
    EXPECT_EQ(port_suffix(0), ":0");
    EXPECT_EQ(port_suffix(65535), ":65535");
}

}  // namespace
}  // namespace vellumgate
