// Learning the address of the interface used for outbound traffic.
#pragma once

#include <asio/ip/address.hpp>

#include <functional>
#include <optional>

namespace vellumgate {

enum class AddressFamily { V4, V6 };

// Returns the local address that outbound traffic of the family would use,
// or nothing when it cannot be learned. Injectable so that the banner can be
// tested without depending on the machine's routes.
using OutboundProbe = std::function<std::optional<asio::ip::address>(AddressFamily)>;

// Connects an unbound UDP socket to a public resolver's address (which sends
// nothing) and reads the socket's own address.
std::optional<asio::ip::address> probe_outbound_address(AddressFamily family);

}  // namespace vellumgate
