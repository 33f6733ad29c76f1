#include "app/outbound.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace vellumgate {
namespace {

// Any routable address of the family serves: a UDP connect only picks a
// route and a source address, no datagram leaves the machine.
constexpr const char* RESOLVER_V4 = "1.1.1.1";
constexpr const char* RESOLVER_V6 = "2606:4700:4700::1111";

}  // namespace

std::optional<asio::ip::address> probe_outbound_address(AddressFamily family) {
    using asio::ip::udp;
    asio::io_context context;
    const bool v6 = family == AddressFamily::V6;
    udp::socket socket(context);
    asio::error_code ec;
    socket.open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
    if (ec) return std::nullopt;
    auto target = asio::ip::make_address(v6 ? RESOLVER_V6 : RESOLVER_V4, ec);
    if (!ec) socket.connect(udp::endpoint(target, 53), ec);
    if (ec) return std::nullopt;
    auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.address();
}

}  // namespace vellumgate
