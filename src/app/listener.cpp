/*
 * Produces TCP acceptors that are already listening, either by binding a configured address or by
 * taking over an inherited socket. Both ways return the same type, so the caller can treat them
 * alike afterwards. The address lookup at the end serves to show where an acceptor really listens.
 */
#include "app/listener.hpp"

#include <asio/ip/address.hpp>

#include <vector>

namespace vellumgate {
namespace {

using asio::ip::tcp;

// Each step runs only if the one before succeeded, so ec holds the first failure. On an error the
// local acceptor closes its socket as it goes out of scope.
Result<tcp::acceptor> bind_one(asio::io_context& context, const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(context);
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Like most servers: a restarted proxy can bind while old connections
    // linger in TIME_WAIT. It does not allow two live listeners on one port.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // The reuse option has to be set before this call to have an effect on it.
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::from(ec);
    return acceptor;
}

}  // namespace

Result<tcp::acceptor> bind_listener(asio::io_context& context, std::string_view text) {
    if (auto literal = parse_socket_address(text)) return bind_one(context, *literal);

    auto host_port = split_host_port(text);
    if (!host_port) return Error("invalid socket address: missing port");
    if (!host_port->port) return Error("invalid port value");

    tcp::resolver resolver(context);
    asio::error_code ec;
    auto results = resolver.resolve(host_port->host, std::to_string(*host_port->port),
                                    tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec) return Error::from(ec);

    std::optional<Error> last;
    for (const auto& entry : results) {
        auto bound = bind_one(context, entry.endpoint());
        if (bound) return bound;
        last = std::move(bound).error();
    }
    if (last) return std::move(*last);
    return Error("could not resolve to any addresses");
}

Result<tcp::acceptor> adopt_listener(asio::io_context& context, const InheritedSocket& socket) {
    tcp::acceptor acceptor(context);
    asio::error_code ec;
    // The protocol must match the socket's family, hence it comes from the address read off the
    // socket itself.
    acceptor.assign(socket.local.protocol(), socket.fd, ec);
    if (ec) return Error::from(ec).context("adopt inherited socket " + std::to_string(socket.fd));
    return acceptor;
}

tcp::endpoint bound_address(const tcp::acceptor& listener, std::string_view configured) {
    asio::error_code ec;
    auto local = listener.local_endpoint(ec);
    if (!ec) return local;
    if (auto parsed = parse_socket_address(configured)) return *parsed;
    return tcp::endpoint(asio::ip::address_v4::any(), 0);
}

}  // namespace vellumgate
