/*
 * Builds the bytes of an outgoing PROXY header from a connection's stored facts and the client's
 * endpoint. Both endpoints are first converted to the header's own form, then the configured
 * version selects the builder; with no version the result is empty, so there is nothing to send.
 */
#include "proxy/proxy_header_out.hpp"

#include <algorithm>

#include "preface/proxy_header.hpp"

namespace vellumgate {
namespace {

// IPv4-mapped IPv6 addresses (a dual-stack listener's IPv4 clients) are
// sent as IPv4, as the client's own address.
ProxyEndpoint to_proxy_endpoint(const asio::ip::tcp::endpoint& ep) {
    ProxyEndpoint out;
    out.port = ep.port();
    const asio::ip::address address = ep.address();
    // An IPv4-mapped address fails this test and takes the IPv4 path below, where the embedded
    // four bytes are extracted.
    if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
        out.v6 = true;
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.address.begin());
        return out;
    }
    const asio::ip::address_v4 v4 =
        address.is_v4() ? address.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const auto bytes = v4.to_bytes();
    // Fills only the first four bytes of the array, which is where to_tcp_endpoint() reads an IPv4
    // address back.
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
    return out;
}

}  // namespace

std::vector<std::uint8_t> proxy_header_bytes(const ProxyHeaderFacts& facts, const asio::ip::tcp::endpoint& source,
                                             std::optional<std::string> ssl_version,
                                             std::optional<std::string> ssl_cipher,
                                             std::optional<ProxyV2ClientCert> client_cert) {
    const ProxyAddresses addresses{to_proxy_endpoint(source), to_proxy_endpoint(facts.destination)};
    switch (facts.version) {
        case ProxyProtocolOut::None:
            return {};
        // The text form gets the addresses alone: server name, TLS details and client certificate
        // are dropped here.
        case ProxyProtocolOut::V1: {
            const std::string line = build_proxy_v1(addresses);
            return {line.begin(), line.end()};
        }
        case ProxyProtocolOut::V2:
            return build_proxy_v2(addresses, ProxyV2Extras{facts.server_name, std::move(ssl_version),
                                                           std::move(ssl_cipher)},
                                  client_cert);
    }
    // Reached only by a value outside the enumerators, and treated like None.
    return {};
}

}  // namespace vellumgate
