// Socket addresses as the configuration writes them ("host:port", IPv6 in
// brackets) and as log lines show them, the system resolver, and small
// socket options shared by the connection paths.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vellumgate {

// "host:port" split at its last colon. Each caller words its own errors, so
// the split reports what it found rather than failing.
struct HostPort {
    std::string host;               // without the brackets of an IPv6 literal
    bool host_written = false;      // something stood before the colon
    std::string_view port_text;     // what stood after the colon
    std::optional<std::uint16_t> port;  // port_text as a number 0..65535
};

// Nothing when the text has no colon.
std::optional<HostPort> split_host_port(std::string_view text);

// A literal socket address: "192.0.2.1:443" or "[2001:db8::1]:443".
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// Every IPv4 and IPv6 address the system resolver gives for `host`, in its
// order, each with `port`. Blocks for as long as the resolver wants: call it
// at start-up or on the blocking pool, never on a worker's loop. The error is
// the resolver's own text; callers add the context. Stream lookups (TCP
// upstreams) skip families the host has no address of (AI_ADDRCONFIG);
// datagram lookups (signers) take every answer.
enum class LookupKind { Stream, Datagram };
Result<std::vector<asio::ip::tcp::endpoint>> lookup_host(const std::string& host, std::uint16_t port,
                                                         LookupKind kind);

// "127.0.0.1:9000" or "[::1]:9000": how logs, errors and metrics show an
// address.
std::string format_endpoint(const asio::ip::tcp::endpoint& ep);
std::string format_endpoint(const asio::ip::udp::endpoint& ep);

// Sets TCP_NODELAY; a failure is ignored (the connection works without it).
void set_nodelay(asio::ip::tcp::socket& socket);

}  // namespace vellumgate
