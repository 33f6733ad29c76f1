// What one client connection has learnt from accept to close, in one place:
// its log lines read it, and so does its access-log record.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumgate {

struct ConnectionFacts {
    // Why the connection ended: one word each in the access log (end_word).
    // Whatever ends a connection sets it on the way out; Open until then.
    enum class End {
        Open,
        Closed,               // both directions ended cleanly
        ClientReset,          // the client left before its part was done, or its side failed
        UpstreamReset,        // the upstream's side failed once connected
        IdleTimeout,          // nothing moved for the idle limit
        HandshakeTimeout,     // the ClientHello or the TLS handshake missed its deadline
        HandshakeFailed,      // the ClientHello was unusable, or the TLS handshake failed
        NotTls,               // not a TLS ClientHello, and no default upstream
        NoRoute,              // no route for the name, and no default upstream
        BadProxyHeader,       // clients must send a PROXY protocol header, and this one did not
        UpstreamUnreachable,  // no address of the upstream took the connection
        Limit,                // refused by a limit on its source
        Drain,                // cut because the proxy stopped
    };
    // How the connection was served, once its route was chosen.
    enum class Mode { None, Terminate, Passthrough, Default };

    // The client: as accepted, or as its PROXY protocol header named it.
    asio::ip::tcp::endpoint peer;
    // The address that connected, when a PROXY protocol header named another
    // client (the front balancer).
    std::optional<asio::ip::tcp::endpoint> proxy_peer;
    // The address the client's PROXY protocol header said it connected to.
    std::optional<asio::ip::tcp::endpoint> named_destination;
    std::optional<std::string> sni;      // the ClientHello's server name
    std::optional<std::uint64_t> route;  // the route number; none for the default upstream
    Mode mode = Mode::None;
    std::string_view upstream;           // as configured; refers into the connection's state
    // The upstream address connected to (read only for the access log).
    std::optional<asio::ip::tcp::endpoint> upstream_address;
    // Terminated connections, once the handshake is done.
    std::optional<std::string> tls_version;
    std::optional<std::string> tls_cipher;
    std::optional<std::string> alpn;     // the protocol agreed, when one was
    bool resumed = false;                // the client resumed an earlier session
    // How long the signer took for the handshake's signature, when one was
    // asked (also for a handshake that then failed).
    std::optional<std::chrono::microseconds> sign_time;
    // Terminate routes with a client CA: the subject (RFC 2253) of the
    // certificate the client sent, and how its check ended ("ok", "none",
    // "expired", ...: the `result` label of the client-certificate counter).
    std::optional<std::string> client_subject;
    std::optional<std::string> client_verify;
    std::uint64_t bytes_in = 0;   // from the client (forwarded: the bytes read before routing too)
    std::uint64_t bytes_out = 0;  // to the client
    End end = End::Open;
};

// The access log's word for `end` (README, "Access log").
constexpr std::string_view end_word(ConnectionFacts::End end) {
    using End = ConnectionFacts::End;
    switch (end) {
        case End::Open: return "open";
        case End::Closed: return "closed";
        case End::ClientReset: return "client_reset";
        case End::UpstreamReset: return "upstream_reset";
        case End::IdleTimeout: return "idle_timeout";
        case End::HandshakeTimeout: return "handshake_timeout";
        case End::HandshakeFailed: return "handshake_failed";
        case End::NotTls: return "not_tls";
        case End::NoRoute: return "no_route";
        case End::BadProxyHeader: return "bad_proxy_header";
        case End::UpstreamUnreachable: return "upstream_unreachable";
        case End::Limit: return "limit";
        case End::Drain: return "drain";
    }
    return "open";
}

constexpr std::string_view mode_word(ConnectionFacts::Mode mode) {
    using Mode = ConnectionFacts::Mode;
    switch (mode) {
        case Mode::Terminate: return "terminate";
        case Mode::Passthrough: return "passthrough";
        case Mode::Default: return "default";
        case Mode::None: break;
    }
    return "";
}

}  // namespace vellumgate
