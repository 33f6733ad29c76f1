// The start-up banner: where the proxy listens, a sample URL through a
// wildcard-DNS ("magic") domain, and the routes.
#pragma once

#include <asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "app/outbound.hpp"
#include "config/config.hpp"

namespace vellumgate {

// Empty for port 443, otherwise ":" and the port.
std::string port_suffix(std::uint16_t port);

// The listener's own address, unless it is unspecified: then the outbound
// interface's address as `probe` reports it, else loopback, of the same family.
asio::ip::address sample_ip(const asio::ip::address& listen, const OutboundProbe& probe);

// The sample IP with its separators turned into "-", a dot, and `magic`.
std::string sample_host(const asio::ip::address& ip, std::string_view magic);

std::string banner_text(const asio::ip::tcp::endpoint& local, const ProxyConfig& config, std::string_view magic,
                        const OutboundProbe& probe);

}  // namespace vellumgate
