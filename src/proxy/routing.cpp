#include "proxy/routing.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/net.hpp"
#include "metrics/fair_metrics.hpp"
#include "metrics/registry.hpp"
#include "proxy/connection.hpp"
#include "proxy/hello_reader.hpp"
#include "proxy/proxy_header_reader.hpp"
#include "sni/client_hello.hpp"

namespace vellumgate {
namespace {

constexpr const char* TARGET = "vellumgate::proxy";

using Path = Routing::Path;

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
    if (header.addresses) {
        conn.facts().proxy_peer = conn.facts().peer;
        conn.facts().peer = to_tcp_endpoint(header.addresses->source);
        conn.facts().named_destination = to_tcp_endpoint(header.addresses->destination);
    }
    co_return true;
}

// A refusal by a per-source limit: counted, a DEBUG line, and a WARN when it
// is the source's first in a minute.
Routing refuse_for_source(Connection& conn, SourceVerdict verdict, Counter& counter, std::string_view reason,
                          std::uint64_t limit) {
    increment(counter);
    const SourceTable& table = *conn.state().sources;
    const std::string source = format_source(source_key(conn.facts().peer.address(), table.limits().prefix_v6),
                                             table.limits().prefix_v6);
    VG_DEBUG(TARGET, "per-source limit reached, closing", log::field("peer", format_endpoint(conn.facts().peer)),
             log::field("source", source), log::quoted("reason", reason), log::field("limit", limit));
    if (verdict.warn) {
        VG_WARN(TARGET, "per-source limit reached, refusing this source's connections (logged once a minute)",
                log::field("source", source), log::quoted("reason", reason), log::field("limit", limit));
    }
    return closed(conn, Ok{}, ConnectionFacts::End::Limit);
}

// Counts the connection against its source's share, now that the source is
// known: false when it was refused.
bool admit_source(Connection& conn, Routing& refused) {
    SourceTable& table = *conn.state().sources;
    SourceTable::Admission admission =
        table.admit(source_key(conn.facts().peer.address(), table.limits().prefix_v6));
    if (!admission.verdict.allowed) {
        refused = refuse_for_source(conn, admission.verdict, fair_metrics().refused_source_connections, "connections",
                                    table.limits().max_connections);
        return false;
    }
    conn.hold_source(std::move(admission.hold));
    return true;
}

// Cut under overload before its ClientHello was in.
Routing shed_before_hello(Connection& conn) {
    increment(fair_metrics().shed_client_hello);
    return closed(conn,
                  Error(fmt::format("shed under overload: no ClientHello within {}s", conn.overload_timeout().count())),
                  ConnectionFacts::End::HandshakeTimeout);
}

}  // namespace

asio::awaitable<Routing> decide_route(Connection& conn) {
    using Kind = ClientHelloOutcome::Kind;
    using End = ConnectionFacts::End;
    GlobalMetrics& g = global_metrics();
    const ProxyState& state = conn.state();
    ConnectionFacts& facts = conn.facts();
    set_nodelay(conn.client());

    if (state.accept_proxy_protocol && !co_await read_client_header(conn)) {
        if (conn.shed()) co_return shed_before_hello(conn);
        co_return closed(conn, Ok{}, End::BadProxyHeader);
    }
    // The source is known (the header's, when there is one): its share is
    // taken before anything of the ClientHello is read.
    if (state.sources) {
        Routing refused;
        if (!admit_source(conn, refused)) co_return std::move(refused);
    }
    ClientHelloOutcome outcome = co_await read_client_hello(conn.client(), conn.first_bytes(), conn.hello_deadline());
    switch (outcome.kind) {
        case Kind::TimedOut:
            increment(g.hello_errors);
            if (conn.shed()) co_return shed_before_hello(conn);
            co_return closed(conn, Error("timed out waiting for ClientHello"), End::HandshakeTimeout);
        case Kind::Failed:
            increment(g.hello_errors);
            if (conn.shed()) co_return shed_before_hello(conn);
            co_return closed(conn, std::move(*outcome.error),
                             outcome.client_left ? End::ClientReset : End::HandshakeFailed);
        case Kind::NotTls:
            increment(g.not_tls);
            if (!state.default_route) {
                increment(g.rejected);
                co_return closed(conn, Error("not a TLS ClientHello"), End::NotTls);
            }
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

    const std::optional<std::string_view> name =
        facts.sni ? std::optional<std::string_view>(*facts.sni) : std::nullopt;
    const std::vector<std::string> offered =
        state.route_by_alpn ? offered_alpn(conn.first_bytes()) : std::vector<std::string>();
    const Route* route = match_route(state.routes, name, offered);
    const std::string_view sni = name.value_or("<none>");
    if (!route) {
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
    // Each handshake costs a signature: the source's rate is checked before
    // the handshake can ask for one.
    if (route->tls && state.sources) {
        if (SourceVerdict verdict = conn.source().start_handshake(); !verdict.allowed) {
            co_return refuse_for_source(conn, verdict, fair_metrics().refused_handshake_rate, "handshake_rate",
                                        state.sources->limits().handshakes_per_sec);
        }
    }
    increment(route->metrics->connections);
    VG_DEBUG(TARGET, "routed", log::field("peer", format_endpoint(facts.peer)), log::quoted("sni", sni),
             log::field("route", route->index));
    co_return Routing{route->tls ? Path::Terminate : Path::Forward};
}

}  // namespace vellumgate
