#include "app/listener.hpp"

#include <asio/ip/address.hpp>

#include <charconv>
#include <vector>

namespace vellumgate {
namespace {

using asio::ip::tcp;

// Splits "host:port" at the last colon and reads the port; a host in square
// brackets loses them.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

Result<HostPort> split_host_port(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error("invalid socket address: missing port");
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
        return Error("invalid port value");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

Result<tcp::acceptor> bind_one(asio::io_context& context, const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(context);
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Like most servers: a restarted proxy can bind while old connections
    // linger in TIME_WAIT. It does not allow two live listeners on one port.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::from(ec);
    return acceptor;
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
        return std::nullopt;
    asio::error_code aec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), aec);
        if (aec) return std::nullopt;
        return tcp::endpoint(v6, static_cast<std::uint16_t>(port));
    }
    auto v4 = asio::ip::make_address_v4(std::string(host), aec);
    if (aec) return std::nullopt;
    return tcp::endpoint(v4, static_cast<std::uint16_t>(port));
}

Result<tcp::acceptor> bind_listener(asio::io_context& context, std::string_view text) {
    if (auto literal = parse_socket_address(text)) return bind_one(context, *literal);

    auto host_port = split_host_port(text);
    if (!host_port) return std::move(host_port).error();

    tcp::resolver resolver(context);
    asio::error_code ec;
    auto results = resolver.resolve(host_port->host, std::to_string(host_port->port),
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

tcp::endpoint bound_address(const tcp::acceptor& listener, std::string_view configured) {
    asio::error_code ec;
    auto local = listener.local_endpoint(ec);
    if (!ec) return local;
    if (auto parsed = parse_socket_address(configured)) return *parsed;
    return tcp::endpoint(asio::ip::address_v4::any(), 0);
}

}  // namespace vellumgate
