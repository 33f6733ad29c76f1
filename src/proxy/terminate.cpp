#include "proxy/terminate.hpp"

#include <asio.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/net.hpp"
#include "proxy/pump.hpp"
#include "tls/tls_stream.hpp"
#include "proxy/upstream.hpp"
#include "tls/server_config.hpp"

namespace vellumgate {

namespace {

constexpr const char* TARGET = "vellumgate::proxy";

// Connects the route's upstream into `upstream`. Its own coroutine so that
// the connect's state is freed before the (possibly long) pump starts.
asio::awaitable<Status> open_upstream(asio::ip::tcp::socket& upstream, const asio::ip::tcp::endpoint& peer,
                                      const Route& route, Runtime& runtime) {
    auto connected = co_await connect_upstream(route.upstream, runtime);
    if (!connected) {
        increment(route.metrics->upstream_errors);
        VG_WARN(TARGET, fmt::format("cannot reach upstream: {}", connected.error().alternate()),
                log::field("peer", format_endpoint(peer)), log::field("route", route.index),
                log::field("upstream", route.upstream));
        co_return std::move(connected).error().context(fmt::format("connect upstream {}", route.upstream));
    }
    upstream = std::move(connected).value();
    set_nodelay(upstream);
    co_return Ok{};
}

}  // namespace

asio::awaitable<Status> terminate_connection(asio::ip::tcp::socket& client, std::vector<std::uint8_t> hello,
                                             const asio::ip::tcp::endpoint& peer, const Route& route,
                                             Runtime& runtime) {
    RouteMetrics& metrics = *route.metrics;
    // Held for the whole connection: the SSL's callbacks point into it.
    std::shared_ptr<TlsServerConfig> tls = route.tls;

    auto ssl = tls->new_ssl();
    if (!ssl) {
        increment(metrics.handshake_errors);
        co_return std::move(ssl).error().context(fmt::format("TLS handshake with {}", format_endpoint(peer)));
    }
    TlsStream stream(client, std::move(hello), std::move(ssl).value());
    if (Status handshake = co_await stream.handshake(); !handshake) {
        increment(metrics.handshake_errors);
        co_return std::move(handshake).error().context(fmt::format("TLS handshake with {}", format_endpoint(peer)));
    }
    increment(metrics.handshakes);

    asio::ip::tcp::socket upstream(client.get_executor());
    if (Status opened = co_await open_upstream(upstream, peer, route, runtime); !opened) {
        co_return std::move(opened).error();
    }
    TcpStream server(upstream);

    // Counts plaintext only: the ClientHello and the TLS records are not.
    CountingStream counted(stream, route.metrics);
    std::error_code ec = co_await pump(counted, server);
    if (ec) {
        VG_WARN(TARGET, fmt::format("connection to upstream interrupted (reset/timeout): {}", ec.message()),
                log::field("peer", format_endpoint(peer)), log::field("route", route.index),
                log::field("upstream", route.upstream));
    }
    co_return Ok{};
}

}  // namespace vellumgate
