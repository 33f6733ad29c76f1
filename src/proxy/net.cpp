/*
 * Formats an endpoint for display, with brackets that keep an IPv6 address's colons apart from the
 * port, and turns off Nagle's algorithm.
 */
#include "proxy/net.hpp"

#include <fmt/format.h>

namespace vellumgate {

std::string display_endpoint(const asio::ip::tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

void set_nodelay(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace vellumgate
