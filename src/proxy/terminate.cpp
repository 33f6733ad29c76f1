#include "proxy/terminate.hpp"

#include <asio.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/log.hpp"
#include "metrics/limit_metrics.hpp"
#include "common/net.hpp"
#include "proxy/pump.hpp"
#include "tls/tls_stream.hpp"
#include "proxy/upstream_pool.hpp"
#include "tls/server_config.hpp"

namespace vellumgate {

namespace {

constexpr const char* TARGET = "vellumgate::proxy";

// Connects the route's upstream into `upstream` and sends it the PROXY
// protocol header `header` describes, if any, with the TLS version and
// cipher the client negotiated. Its own coroutine so that the connect's
// state is freed before the (possibly long) pump starts.
asio::awaitable<Status> open_upstream(asio::ip::tcp::socket& upstream, const asio::ip::tcp::endpoint& peer,
                                      const Route& route, std::unique_ptr<ProxyHeaderFacts> header, SSL* ssl,
                                      Runtime& runtime) {
    auto connected = co_await connect_target(UpstreamTarget{route.upstream, route.upstream_pool.get()}, peer, runtime);
    if (!connected) {
        increment(route.metrics->upstream_errors);
        VG_WARN(TARGET, fmt::format("cannot reach upstream: {}", connected.error().alternate()),
                log::field("peer", format_endpoint(peer)), log::field("route", route.index),
                log::field("upstream", route.upstream));
        co_return std::move(connected).error().context(fmt::format("connect upstream {}", route.upstream));
    }
    upstream = std::move(connected).value();
    set_nodelay(upstream);
    if (header) {
        const char* cipher = SSL_get_cipher_name(ssl);
        std::vector<std::uint8_t> bytes = proxy_header_bytes(
            *header, peer, std::string(SSL_get_version(ssl)),
            cipher ? std::optional<std::string>(cipher) : std::nullopt);
        TcpStream stream(upstream);
        IoResult written = co_await stream.write_all(bytes);
        if (written.ec) {
            co_return Error::from(written.ec).context(fmt::format("send PROXY protocol header to {}", route.upstream));
        }
    }
    co_return Ok{};
}

// What ended a handshake from outside.
struct HandshakeWatch {
    enum class Reason { None, Deadline, Departed };
    TlsStream* stream;
    Reason reason = Reason::None;

    void abort(Reason why) {
        if (!stream || reason != Reason::None) return;
        reason = why;
        stream->abort_handshake();
    }
};

// Watches the client socket while the handshake runs: a client that closes
// or resets its connection while its signature is pending abandons the
// signature at once (its exchange is cancelled, nothing more is sent to the
// signer). Bytes from the client, or an end seen while no signature is
// pending, are left to the handshake itself.
void watch_departure(asio::ip::tcp::socket& client, const std::shared_ptr<HandshakeWatch>& watch) {
    client.async_wait(asio::socket_base::wait_read, [&client, watch](std::error_code ec) {
        if (ec || !watch->stream) return;
        std::uint8_t byte;
        const ssize_t n = ::recv(client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (n < 0 && !gone) {
            watch_departure(client, watch);  // woke without data: look again
            return;
        }
        if (gone && SSL_waiting_for_async(watch->stream->ssl())) watch->abort(HandshakeWatch::Reason::Departed);
    });
}

// The handshake raced against its deadline and the client's departure. Its
// own coroutine so that the timer is gone before the pump starts.
asio::awaitable<Status> handshake_until(TlsStream& stream, std::chrono::steady_clock::time_point deadline,
                                        std::chrono::seconds limit) {
    auto watch = std::make_shared<HandshakeWatch>(HandshakeWatch{&stream});
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([watch](std::error_code ec) {
        // A completion queued before the handshake ended finds no stream.
        if (!ec) watch->abort(HandshakeWatch::Reason::Deadline);
    });
    watch_departure(stream.socket(), watch);
    Status result = co_await stream.handshake();
    watch->stream = nullptr;
    timer.cancel();
    // The departure wait is the only one left on the socket: the pump must
    // not find it there.
    std::error_code ignored;
    stream.socket().cancel(ignored);
    if (result) co_return result;
    switch (watch->reason) {
        case HandshakeWatch::Reason::Deadline:
            co_return Error(fmt::format("TLS handshake timed out after {}s", limit.count()));
        case HandshakeWatch::Reason::Departed:
            co_return Error("client went away while the signature was pending");
        case HandshakeWatch::Reason::None:
            break;
    }
    co_return result;
}

}  // namespace

asio::awaitable<Status> terminate_connection(asio::ip::tcp::socket& client, std::vector<std::uint8_t> hello,
                                             const asio::ip::tcp::endpoint& peer, const Route& route,
                                             std::unique_ptr<ProxyHeaderFacts> header, Runtime& runtime,
                                             PumpSettings pump_settings,
                                             std::chrono::steady_clock::time_point handshake_deadline,
                                             ConnectionLimits limits) {
    RouteMetrics& metrics = *route.metrics;
    // Held for the whole connection: the SSL's callbacks point into it.
    std::shared_ptr<TlsServerConfig> tls = route.tls;

    auto ssl = tls->new_ssl();
    if (!ssl) {
        increment(metrics.handshake_errors);
        co_return std::move(ssl).error().context(fmt::format("TLS handshake with {}", format_endpoint(peer)));
    }
    TlsStream stream(client, std::move(hello), std::move(ssl).value());
    auto handshaking = handshake_until(stream, handshake_deadline, limits.handshake_timeout);
    if (Status handshake = co_await std::move(handshaking); !handshake) {
        increment(metrics.handshake_errors);
        co_return std::move(handshake).error().context(fmt::format("TLS handshake with {}", format_endpoint(peer)));
    }
    increment(metrics.handshakes);

    asio::ip::tcp::socket upstream(client.get_executor());
    if (Status opened = co_await open_upstream(upstream, peer, route, std::move(header), stream.ssl(), runtime); !opened) {
        co_return std::move(opened).error();
    }
    TcpStream server(upstream);

    // Counts plaintext only: the ClientHello and the TLS records are not.
    CountingStream counted(stream, metrics.bytes_in, metrics.bytes_out);
    IdleWatch idle(client, upstream, limits.idle_timeout);
    std::error_code ec = co_await pump(counted, server, pump_settings.buffer_bytes, &idle);
    if (idle.expired()) {
        increment(limit_metrics().idle_timeouts);
        VG_DEBUG(TARGET, "closing idle connection", log::field("peer", format_endpoint(peer)),
                 log::field("route", route.index), log::field("upstream", route.upstream),
                 log::field("idle_secs", idle.limit().count()));
    } else if (ec) {
        VG_WARN(TARGET, fmt::format("connection to upstream interrupted (reset/timeout): {}", ec.message()),
                log::field("peer", format_endpoint(peer)), log::field("route", route.index),
                log::field("upstream", route.upstream));
    }
    co_return Ok{};
}

}  // namespace vellumgate
