#include "proxy/terminate.hpp"

#include <asio.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/log.hpp"
#include "common/net.hpp"
#include "proxy/pump.hpp"
#include "tls/tls_stream.hpp"
#include "proxy/connection.hpp"
#include "proxy/idle.hpp"
#include "tls/server_config.hpp"

namespace vellumgate {

namespace {

constexpr const char* TARGET = "vellumgate::proxy";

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

asio::awaitable<Status> terminate_connection(Connection& conn) {
    const Route& route = conn.route();
    RouteMetrics& metrics = *route.metrics;
    ConnectionFacts& facts = conn.facts();
    // Held for the whole connection: the SSL's callbacks point into it.
    std::shared_ptr<TlsServerConfig> tls = route.tls;

    auto ssl = tls->new_ssl();
    if (!ssl) {
        increment(metrics.handshake_errors);
        facts.end = ConnectionFacts::End::HandshakeFailed;
        co_return std::move(ssl).error().context(fmt::format("TLS handshake with {}", format_endpoint(facts.peer)));
    }
    TlsStream stream(conn.client(), conn.take_first_bytes(), std::move(ssl).value());
    auto handshaking = handshake_until(stream, conn.handshake_deadline(), conn.state().limits.handshake_timeout);
    if (Status handshake = co_await std::move(handshaking); !handshake) {
        increment(metrics.handshake_errors);
        facts.end = ConnectionFacts::End::HandshakeFailed;
        co_return std::move(handshake).error().context(
            fmt::format("TLS handshake with {}", format_endpoint(facts.peer)));
    }
    increment(metrics.handshakes);
    if (SSL_session_reused(stream.ssl())) increment(metrics.resumed);
    facts.tls_version = SSL_get_version(stream.ssl());
    if (const char* cipher = SSL_get_cipher_name(stream.ssl())) facts.tls_cipher = cipher;

    if (Status opened = co_await conn.open_upstream(TERMINATE_REPORT); !opened) co_return std::move(opened).error();
    if (std::error_code ec = co_await conn.send_first({})) {
        co_return Error::from(ec).context(fmt::format("send PROXY protocol header to {}", facts.upstream));
    }
    TcpStream server(conn.upstream());

    // Counts plaintext only: the ClientHello and the TLS records are not.
    CountingStream counted(stream, route.metrics->bytes_in, route.metrics->bytes_out, facts.bytes_in, facts.bytes_out);
    IdleWatch idle(conn.client(), conn.upstream(), conn.idle_limit());
    std::error_code ec = co_await pump(counted, server, conn.state().pump.buffer_bytes, &idle);
    conn.end_pump(ec, idle, TERMINATE_REPORT);
    co_return Ok{};
}

}  // namespace vellumgate
