#include "proxy/terminate.hpp"

#include <asio.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/log.hpp"
#include "common/net.hpp"
#include "metrics/fair_metrics.hpp"
#include "proxy/connection.hpp"
#include "proxy/connection_relay.hpp"
#include "tls/tls_stream.hpp"
#include "tls/client_cert_check.hpp"
#include "tls/client_trust.hpp"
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

// How a handshake ended: its result and, for a failure, the end word.
struct HandshakeOutcome {
    Status result;
    ConnectionFacts::End end = ConnectionFacts::End::Open;
};

// The handshake raced against its deadline and the client's departure. Its
// own coroutine so that the timer is gone before the pump starts.
asio::awaitable<HandshakeOutcome> handshake_until(TlsStream& stream, std::chrono::steady_clock::time_point deadline,
                                                  std::chrono::seconds limit) {
    using End = ConnectionFacts::End;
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
    if (result) co_return HandshakeOutcome{std::move(result)};
    switch (watch->reason) {
        case HandshakeWatch::Reason::Deadline:
            co_return HandshakeOutcome{Error(fmt::format("TLS handshake timed out after {}s", limit.count())),
                                       End::HandshakeTimeout};
        case HandshakeWatch::Reason::Departed:
            co_return HandshakeOutcome{Error("client went away while the signature was pending"), End::ClientReset};
        case HandshakeWatch::Reason::None:
            break;
    }
    co_return HandshakeOutcome{std::move(result), stream.client_left() ? End::ClientReset : End::HandshakeFailed};
}

// The client side of a terminated connection: its TLS stream, and what the
// stream's SSL calls back into, held as long as the stream.
class TlsClient {
public:
    using Stream = TlsStream;
    TlsClient(Connection& /*conn*/, std::shared_ptr<TlsServerConfig> tls, std::unique_ptr<ClientCertCheck> check,
              std::unique_ptr<TlsStream> stream)
        : tls_(std::move(tls)), check_(std::move(check)), stream_(std::move(stream)) {}
    TlsStream& stream() { return *stream_; }

private:
    std::shared_ptr<TlsServerConfig> tls_;
    std::unique_ptr<ClientCertCheck> check_;
    std::unique_ptr<TlsStream> stream_;  // freed first: its SSL refers to both above
};

// What the access log tells of the session agreed.
void note_session(ConnectionFacts& facts, SSL* ssl) {
    facts.tls_version = SSL_get_version(ssl);
    if (const char* cipher = SSL_get_cipher_name(ssl)) facts.tls_cipher = cipher;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    if (alpn_len > 0) facts.alpn.emplace(reinterpret_cast<const char*>(alpn), alpn_len);
    facts.resumed = SSL_session_reused(ssl) == 1;
}

// Counts the check's outcome and notes it in the facts.
void record_client_cert(RouteMetrics& metrics, ConnectionFacts& facts, ClientCertOutcome outcome,
                        std::string subject) {
    increment(metrics.client_certs[static_cast<std::size_t>(outcome)]);
    facts.client_verify = std::string(CLIENT_CERT_OUTCOMES[static_cast<std::size_t>(outcome)]);
    if (!subject.empty()) facts.client_subject = std::move(subject);
}

// What a failed handshake's error says of the client certificate.
std::string client_cert_context(ClientCertOutcome outcome, const ClientCertCheck& check) {
    switch (outcome) {
        case ClientCertOutcome::Missing:
            return "no client certificate, and the route requires one";
        case ClientCertOutcome::TooLarge:
            return fmt::format("client certificate chain over {} bytes", MAX_CLIENT_CHAIN_BYTES);
        case ClientCertOutcome::Malformed:
            return "client certificate chain unreadable";
        default:
            return fmt::format("client certificate \"{}\" rejected ({}): {}", check.subject,
                               CLIENT_CERT_OUTCOMES[static_cast<std::size_t>(outcome)], check.reason());
    }
}

// After a completed handshake: the outcome, the facts, and what a version 2
// header tells the upstream.
void accept_client_cert(Connection& conn, const TlsStream& stream, const ClientCertCheck& check) {
    const Route& route = conn.route();
    SSL* ssl = stream.ssl();
    const X509* leaf = SSL_get0_peer_certificate(ssl);
    const auto outcome = check.outcome(ssl, true, 0).value_or(ClientCertOutcome::Invalid);
    record_client_cert(*route.metrics, conn.facts(), outcome, leaf ? certificate_subject(leaf) : std::string());
    if (route.proxy_protocol != ProxyProtocolOut::V2) return;
    ProxyV2ClientCert cert;
    if (leaf) {
        cert.presented_in_session = true;
        cert.presented_on_connection = !SSL_session_reused(ssl);
        cert.verify = outcome == ClientCertOutcome::Ok ? 0 : 1;
        cert.common_name = certificate_common_name(leaf);
        if (route.proxy_protocol_client_cert) {
            cert.leaf_der = certificate_der(leaf);
            cert.leaf_sha256 = sha256_of(cert.leaf_der);
        }
    }
    conn.set_client_cert(std::move(cert));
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
    // Filled by the route's verification callback; outlives the stream.
    const bool checks_client = tls->client_trust() != nullptr;
    auto check = checks_client ? std::make_unique<ClientCertCheck>() : nullptr;
    if (checks_client) attach_client_cert_check(ssl->get(), check.get());
    // On the heap, so that the relay can take it over as it is.
    auto owned_stream = std::make_unique<TlsStream>(conn.client(), conn.take_first_bytes(), std::move(ssl).value());
    TlsStream& stream = *owned_stream;
    auto handshaking = handshake_until(stream, conn.handshake_deadline(), conn.state().limits.handshake_timeout);
    HandshakeOutcome handshake = co_await std::move(handshaking);
    if (const auto signed_in = stream.sign_time()) {
        facts.sign_time = std::chrono::duration_cast<std::chrono::microseconds>(*signed_in);
    }
    if (!handshake.result) {
        increment(metrics.handshake_errors);
        facts.end = handshake.end;
        Error error = std::move(handshake.result).error();
        if (conn.shed()) {
            increment(fair_metrics().shed_handshake);
            facts.end = ConnectionFacts::End::HandshakeTimeout;
            error = Error(fmt::format("shed under overload: handshake not done within {}s", conn.overload_timeout().count()));
        }
        if (checks_client) {
            if (auto outcome = check->outcome(stream.ssl(), false, stream.handshake_failure_code())) {
                record_client_cert(metrics, facts, *outcome, check->subject);
                error = std::move(error).context(client_cert_context(*outcome, *check));
            }
        }
        co_return std::move(error).context(fmt::format("TLS handshake with {}", format_endpoint(facts.peer)));
    }
    increment(metrics.handshakes);
    conn.settled();
    if (SSL_session_reused(stream.ssl())) increment(metrics.resumed);
    if (checks_client) accept_client_cert(conn, stream, *check);
    note_session(facts, stream.ssl());

    if (Status opened = co_await conn.open_upstream(TERMINATE_REPORT); !opened) co_return std::move(opened).error();
    if (std::error_code ec = co_await conn.send_first({})) {
        co_return Error::from(ec).context(fmt::format("send PROXY protocol header to {}", facts.upstream));
    }
    // Counted bytes are plaintext only: the ClientHello and the TLS records
    // are not.
    relay_connection<TlsClient>(conn.shared_from_this(), TERMINATE_REPORT, std::move(tls), std::move(check),
                                std::move(owned_stream));
    co_return Ok{};
}

}  // namespace vellumgate
