// Placeholder until TLS termination lands.
#include "proxy/terminate.hpp"

#include <fmt/format.h>

namespace vellumgate {

asio::awaitable<Status> terminate_connection(asio::ip::tcp::socket, std::vector<std::uint8_t>,
                                             asio::ip::tcp::endpoint, const Route& route, Runtime&) {
    co_return Error(fmt::format("route {}: TLS termination is not built yet", route.index));
}

}  // namespace vellumgate
