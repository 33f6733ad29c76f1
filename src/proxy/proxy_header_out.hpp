// The PROXY protocol header a connection sends to its upstream before any
// other byte, when its route (or the default upstream) asks for one.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "preface/proxy_header.hpp"

namespace vellumgate {

// What the header tells the upstream besides the client's address. Made
// only for connections that send a header, so others carry one null pointer.
struct ProxyHeaderFacts {
    ProxyProtocolOut version = ProxyProtocolOut::V1;
    // The address the client connected to, or the one its own PROXY header
    // named.
    asio::ip::tcp::endpoint destination;
    std::optional<std::string> server_name;  // the ClientHello's SNI (version 2: authority TLV)
};

// The header with `source` as the client. A version 2 header also carries
// the TLS version and cipher in its SSL TLV when given (terminate routes),
// and what the client's certificate says when the route asks for one.
std::vector<std::uint8_t> proxy_header_bytes(const ProxyHeaderFacts& facts, const asio::ip::tcp::endpoint& source,
                                             std::optional<std::string> ssl_version = std::nullopt,
                                             std::optional<std::string> ssl_cipher = std::nullopt,
                                             std::optional<ProxyV2ClientCert> client_cert = std::nullopt);

}  // namespace vellumgate
