/*
 * Turns the first bytes of an accepted connection into a Routing value and leaves the reason for a
 * close in the connection's facts. The optional PROXY header is read before the ClientHello,
 * through the same byte buffer and hello deadline. A Closed result carries its end word in the
 * facts, while Forward and Terminate are returned only after choose() has set the route that the
 * next step works from.
 */
#include "proxy/routing.hpp"

#include "common/log.hpp"
#include "common/net.hpp"
#include "metrics/registry.hpp"
#include "proxy/connection.hpp"
#include "proxy/hello_reader.hpp"
#include "proxy/proxy_header_reader.hpp"

namespace vellumgate {
namespace {

constexpr const char* TARGET = "vellumgate::proxy";

using Path = Routing::Path;

// Sets the end word and builds the result together, so that no closing path here leaves the end
// unset. An Error is logged later by serve_connection; Ok closes without that line, for cases
// already logged here.
Routing closed(Connection& conn, Status result, ConnectionFacts::End end) {
    conn.facts().end = end;
    return Routing{Path::Closed, std::move(result)};
}

// Reads the PROXY protocol header clients must send; the client and
// destination it names become the connection's. False when there is none
// to be had.
asio::awaitable<bool> read_client_header(Connection& conn) {
    ProxyHeaderOutcome header = co_await read_proxy_header(conn.client(), conn.first_bytes(), conn.hello_deadline());
    if (header.kind == ProxyHeaderOutcome::Kind::Invalid) {
        increment(global_metrics().proxy_header_errors);
        VG_DEBUG(TARGET, "no valid PROXY protocol header, closing",
                 log::field("peer", format_endpoint(conn.facts().peer)), log::quoted("reason", header.reason));
        co_return false;
    }
    // A valid header may name no addresses, and the facts then keep the peer they had.
    if (header.addresses) {
        // Saved before the next line overwrites it; the other way round both fields would name the
        // client.
        conn.facts().proxy_peer = conn.facts().peer;
        conn.facts().peer = to_tcp_endpoint(header.addresses->source);
        conn.facts().named_destination = to_tcp_endpoint(header.addresses->destination);
    }
    co_return true;
}

}  // namespace

asio::awaitable<Routing> decide_route(Connection& conn) {
    using Kind = ClientHelloOutcome::Kind;
    using End = ConnectionFacts::End;
    GlobalMetrics& g = global_metrics();
    const ProxyState& state = conn.state();
    ConnectionFacts& facts = conn.facts();
    set_nodelay(conn.client());

    // With the setting off nothing is consumed here, and the hello reader gets the very first
    // bytes.
    if (state.accept_proxy_protocol && !co_await read_client_header(conn)) {
        co_return closed(conn, Ok{}, End::BadProxyHeader);
    }
    ClientHelloOutcome outcome = co_await read_client_hello(conn.client(), conn.first_bytes(), conn.hello_deadline());
    switch (outcome.kind) {
        case Kind::TimedOut:
            increment(g.hello_errors);
            co_return closed(conn, Error("timed out waiting for ClientHello"), End::HandshakeTimeout);
        case Kind::Failed:
            increment(g.hello_errors);
            // A Failed outcome must carry an error, as it is dereferenced unchecked.
            co_return closed(conn, std::move(*outcome.error),
                             outcome.client_left ? End::ClientReset : End::HandshakeFailed);
        case Kind::NotTls:
            // Counted even when the default route takes the connection; rejected counts only those
            // turned away.
            increment(g.not_tls);
            if (!state.default_route) {
                increment(g.rejected);
                co_return closed(conn, Error("not a TLS ClientHello"), End::NotTls);
            }
            // The default route is chosen without an index, unlike a matched one.
            conn.choose(*state.default_route, std::nullopt);
            increment(state.default_route->metrics->connections);
            VG_DEBUG(TARGET, "non-TLS connection, raw-forwarding to default upstream",
                     log::field("peer", format_endpoint(facts.peer)), log::field("upstream", facts.upstream));
            co_return Routing{Path::Forward};
        case Kind::ServerName:
            facts.sni = std::move(outcome.server_name);
            break;
        case Kind::NoServerName:
            break;
    }

    // The view points into facts.sni, which must stay unchanged while name or sni is in use.
    const std::optional<std::string_view> name =
        facts.sni ? std::optional<std::string_view>(*facts.sni) : std::nullopt;
    // A hello without a server name is matched too, as nullopt, and can still get a route.
    const Route* route = match_route(state.routes, name);
    const std::string_view sni = name.value_or("<none>");
    if (!route) {
        // With a default route a miss adds one to unmatched and to that route's connections, and
        // nothing to rejected.
        increment(g.unmatched);
        if (!state.default_route) {
            increment(g.rejected);
            VG_DEBUG(TARGET, "no route matches, closing", log::field("peer", format_endpoint(facts.peer)),
                     log::quoted("sni", sni));
            co_return closed(conn, Ok{}, End::NoRoute);
        }
        conn.choose(*state.default_route, std::nullopt);
        increment(state.default_route->metrics->connections);
        VG_DEBUG(TARGET, "no route matches, raw-forwarding to default upstream",
                 log::field("peer", format_endpoint(facts.peer)), log::quoted("sni", sni),
                 log::field("upstream", facts.upstream));
        co_return Routing{Path::Forward};
    }

    conn.choose(*route, route->index);
    increment(route->metrics->connections);
    VG_DEBUG(TARGET, "routed", log::field("peer", format_endpoint(facts.peer)), log::quoted("sni", sni),
             log::field("route", route->index));
    // Terminate implies a non-null tls, which terminate_connection dereferences without a check.
    co_return Routing{route->tls ? Path::Terminate : Path::Forward};
}

}  // namespace vellumgate
