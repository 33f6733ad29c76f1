// What one client connection has learnt from accept to close, in one place:
// its log lines read it, and so can whatever reports on connections.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumgate {

struct ConnectionFacts {
    // How the connection ended; Open until it has.
    enum class End {
        Open,
        Refused,              // no valid PROXY header, not TLS or no route, and nowhere to send it
        HelloFailed,          // the ClientHello read failed or timed out
        HandshakeFailed,      // the terminating TLS handshake failed, timed out or was abandoned
        UpstreamUnreachable,  // no address of the upstream took the connection
        Interrupted,          // a read or write failed once the upstream was connected
        IdleTimeout,          // nothing moved for the idle limit
        Closed,               // both directions ended cleanly
        Limit,                // refused by a per-source limit
    };

    // The client: as accepted, or as its PROXY protocol header named it.
    asio::ip::tcp::endpoint peer;
    // The address the client's PROXY protocol header said it connected to.
    std::optional<asio::ip::tcp::endpoint> named_destination;
    std::optional<std::string> sni;      // the ClientHello's server name
    std::optional<std::uint64_t> route;  // the route number; none for the default upstream
    std::string_view upstream;           // as configured; refers into the connection's state
    std::optional<std::string> tls_version;  // terminated connections
    std::optional<std::string> tls_cipher;
    std::uint64_t bytes_in = 0;   // from the client (forwarded: the bytes read before routing too)
    std::uint64_t bytes_out = 0;  // to the client
    End end = End::Open;
};

}  // namespace vellumgate
