#include "proxy/forward.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "metrics/limit_metrics.hpp"
#include "common/net.hpp"
#include "proxy/pump.hpp"
#include "proxy/upstream.hpp"

namespace vellumgate {
namespace {

// Connects and writes the buffered client bytes. Its own coroutine so that
// what it needs is freed before the (possibly long) pump starts.
asio::awaitable<Status> open_and_replay(asio::ip::tcp::socket& server, std::vector<std::uint8_t> hello,
                                        const asio::ip::tcp::endpoint& peer, UpstreamTarget upstream,
                                        std::unique_ptr<ProxyHeaderFacts> header, RouteMetrics* route,
                                        Runtime& runtime) {
    auto connected = co_await connect_target(upstream, peer, runtime);
    if (!connected) {
        increment(route ? route->upstream_errors : global_metrics().upstream_errors);
        VG_WARN("vellumgate::proxy", fmt::format("cannot reach upstream: {}", connected.error().alternate()),
                log::field("peer", format_endpoint(peer)), log::field("upstream", upstream.text));
        co_return std::move(connected).error().context(fmt::format("connect upstream {}", upstream.text));
    }
    server = std::move(connected).value();
    set_nodelay(server);
    add(route ? route->bytes_in : global_metrics().default_bytes_in, hello.size());
    // The header goes first, in the same write; it is not client bytes.
    if (header) {
        std::vector<std::uint8_t> bytes = proxy_header_bytes(*header, peer);
        bytes.insert(bytes.end(), hello.begin(), hello.end());
        hello = std::move(bytes);
    }
    TcpStream stream(server);
    IoResult written = co_await stream.write_all(hello);
    if (written.ec) co_return Error::from(written.ec);
    co_return Ok{};
}

}  // namespace

asio::awaitable<Status> raw_forward(asio::ip::tcp::socket& client_socket, std::vector<std::uint8_t> hello,
                                    const asio::ip::tcp::endpoint& peer, UpstreamTarget upstream,
                                    std::unique_ptr<ProxyHeaderFacts> header, std::shared_ptr<RouteMetrics> route,
                                    Runtime& runtime, PumpSettings pump_settings,
                                    std::chrono::seconds idle_timeout, std::optional<std::uint64_t> route_index) {
    // The ClientHello buffer moves into the replay and is freed there.
    asio::ip::tcp::socket server_socket(client_socket.get_executor());
    auto opening = open_and_replay(server_socket, std::move(hello), peer, upstream, std::move(header), route.get(), runtime);
    if (Status opened = co_await std::move(opening); !opened) co_return std::move(opened).error();
    TcpStream server(server_socket);
    TcpStream client(client_socket);
    // `route` stays in this frame for as long as its counters are counted into.
    CountingStream counted(client, route ? route->bytes_in : global_metrics().default_bytes_in,
                           route ? route->bytes_out : global_metrics().default_bytes_out);
    IdleWatch idle(client_socket, server_socket, idle_timeout);
    std::error_code ec = co_await relay(counted, server, pump_settings, &idle);
    if (idle.expired()) {
        increment(limit_metrics().idle_timeouts);
        if (route_index) {
            VG_DEBUG("vellumgate::proxy", "closing idle connection", log::field("peer", format_endpoint(peer)),
                     log::field("route", *route_index), log::field("upstream", upstream.text),
                     log::field("idle_secs", idle.limit().count()));
        } else {
            VG_DEBUG("vellumgate::proxy", "closing idle connection", log::field("peer", format_endpoint(peer)),
                     log::field("upstream", upstream.text), log::field("idle_secs", idle.limit().count()));
        }
    } else if (ec) {
        VG_WARN("vellumgate::proxy", fmt::format("connection interrupted (reset/timeout): {}", ec.message()),
                log::field("peer", format_endpoint(peer)), log::field("upstream", upstream.text));
    }
    co_return Ok{};
}

}  // namespace vellumgate
