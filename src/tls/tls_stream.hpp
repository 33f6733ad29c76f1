// The server side of one terminated TLS connection: the handshake, run on
// the connection's loop with OpenSSL async jobs so that a pending remote
// signature never blocks the loop, and afterwards a PumpStream over the
// decrypted bytes.
//
// The signing hop, which crosses OpenSSL twice and so cannot be read off the
// call graph:
//   handshake()   SSL_do_handshake under an AsyncSignScope (tls/async_sign)
//     -> OpenSSL  starts an async job (AsyncJobs: one capped pool per thread)
//     -> provider sig_digest_sign, inside the job, asks RemoteSigner::sign
//                 with AsyncSignContext::in_job(), the scope's context
//     -> exchange async_exchange is posted to this connection's loop, and
//                 the job pauses (SSL_ERROR_WANT_ASYNC)
//     -> resume   the reply wakes wait_async_job(); handshake() calls
//                 SSL_do_handshake again, the job returns the signature.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/openssl_ptr.hpp"
#include "common/stream.hpp"
#include "tls/async_jobs.hpp"
#include "tls/replay_stream.hpp"
#include "tls/async_sign.hpp"

namespace vellumgate {

// Errors of OpenSSL's queue as error codes (the pump reports error codes):
// the value is OpenSSL's packed error code, the message its reason text.
const std::error_category& tls_category();

class TlsStream {
public:
    // Borrows the client socket (it must outlive the stream) and takes the
    // bytes already read from it, which the handshake reads first.
    TlsStream(asio::ip::tcp::socket& socket, std::vector<std::uint8_t> hello, SslPtr ssl);
    // A signature still pending is failed and its job driven to its end
    // before the SSL is freed (freeing a paused SSL leaks the job).
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Runs the server handshake to its end. The error carries OpenSSL's
    // queue, including a remote-signing failure's own text.
    asio::awaitable<Status> handshake();
    // Ends a running handshake from outside (its deadline passed): a pending
    // signature is abandoned and its exchange cancelled, a socket wait is
    // cancelled, and handshake() returns an error at its next step.
    void abort_handshake();

    SSL* ssl() const { return ssl_.get(); }
    // The handshake failed because the client closed or reset the
    // connection (rather than for what it sent).
    bool client_left() const { return client_left_; }
    // How long the signer took for the handshake's signature; none when no
    // signature was asked (a resumed session).
    std::optional<std::chrono::nanoseconds> sign_time() const;
    // The first OpenSSL error of a failed handshake; 0 when it failed
    // without one (the peer left, a deadline, an abort).
    unsigned long handshake_failure_code() const { return failure_code_; }
    asio::ip::tcp::socket& socket() { return socket_; }

    // PumpStream.
    bool buffered() const;
    IoResult read_some(std::span<std::uint8_t> into);
    IoResult write_some(std::span<const std::uint8_t> from);
    std::error_code shutdown_write();

private:
    asio::awaitable<std::error_code> wait_async_job();
    std::error_code io_error(int ssl_error, int ret);

    asio::ip::tcp::socket& socket_;
    ReplayStream replay_;
    SslPtr ssl_;
    std::unique_ptr<AsyncSignContext> sign_ctx_;  // during the handshake only
    AsyncJobs* jobs_ = nullptr;                    // this loop thread's, from the handshake on
    AsyncJobs::Waiter job_waiter_;                 // waiting for a free job
    std::thread::id loop_thread_;
    std::optional<std::chrono::nanoseconds> sign_time_;  // once the handshake is done
    bool aborted_ = false;
    // The last read found the socket empty: what read-ahead left in the SSL
    // is at most part of a record, which needs the socket before it is
    // worth reading again.
    bool starved_ = false;
    bool client_left_ = false;
    unsigned long failure_code_ = 0;
};

static_assert(PumpStream<TlsStream>);

}  // namespace vellumgate
