// Small socket helpers shared by the connection paths.
#pragma once

#include <asio/ip/tcp.hpp>

#include <string>

namespace vellumgate {

// "127.0.0.1:5000" or "[::1]:5000": how log lines show a peer.
std::string display_endpoint(const asio::ip::tcp::endpoint& ep);

// Sets TCP_NODELAY; a failure is ignored (the connection works without it).
void set_nodelay(asio::ip::tcp::socket& socket);

}  // namespace vellumgate
