#include "proxy/forward.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "proxy/net.hpp"
#include "proxy/pump.hpp"
#include "proxy/upstream.hpp"

namespace vellumgate {

asio::awaitable<Status> raw_forward(asio::ip::tcp::socket client_socket, std::vector<std::uint8_t> hello,
                                    asio::ip::tcp::endpoint peer, std::string_view upstream,
                                    std::shared_ptr<RouteMetrics> route, Runtime& runtime) {
    auto connected = co_await connect_upstream(upstream, runtime);
    if (!connected) {
        increment(route ? route->upstream_errors : global_metrics().upstream_errors);
        VG_WARN("vellumgate::proxy", fmt::format("cannot reach upstream: {}", connected.error().alternate()),
                log::field("peer", display_endpoint(peer)), log::field("upstream", upstream));
        co_return std::move(connected).error().context(fmt::format("connect upstream {}", upstream));
    }
    set_nodelay(*connected);
    TcpStream server(std::move(connected).value());
    TcpStream client(std::move(client_socket));

    add(route ? route->bytes_in : global_metrics().default_bytes_in, hello.size());
    IoResult written = co_await server.write_all(hello);
    if (written.ec) co_return Error::from(written.ec);
    // Replayed: the buffer is not needed for the rest of the connection.
    std::vector<std::uint8_t>().swap(hello);

    CountingStream counted(client, std::move(route));
    std::error_code ec = co_await pump(counted, server);
    if (ec) {
        VG_WARN("vellumgate::proxy", fmt::format("connection interrupted (reset/timeout): {}", ec.message()),
                log::field("peer", display_endpoint(peer)), log::field("upstream", upstream));
    }
    co_return Ok{};
}

}  // namespace vellumgate
