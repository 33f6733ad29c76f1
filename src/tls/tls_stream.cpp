#include "tls/tls_stream.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include "tls/async_jobs.hpp"
#include "tls/provider.hpp"
#include "tls/server_config.hpp"
#include "common/io.hpp"

namespace vellumgate {
namespace {


// A handshake is a handful of flights; this many waits means a peer
// trickling bytes forever, or a bug.
constexpr int MAX_HANDSHAKE_STEPS = 10'000;
// Resumptions allowed while tearing down a job whose signature was failed.
constexpr int MAX_TEARDOWN_RESUMES = 64;

class TlsCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int code) const override {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(code));
        return reason ? reason : "TLS error";
    }
};

}  // namespace

const std::error_category& tls_category() {
    static const TlsCategory category;
    return category;
}

TlsStream::TlsStream(asio::ip::tcp::socket& socket, std::vector<std::uint8_t> hello, SslPtr ssl)
    : socket_(socket),
      replay_(socket_.native_handle(), std::move(hello)),
      ssl_(std::move(ssl)),
      loop_thread_(std::this_thread::get_id()) {
    std::error_code ignored;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
    BioPtr bio = replay_.make_bio();
    if (bio && ssl_) {
        BIO* raw = bio.release();
        BIO_up_ref(raw);
        SSL_set0_rbio(ssl_.get(), raw);  // takes one reference
        SSL_set0_wbio(ssl_.get(), raw);  // takes the other
    }
    if (ssl_) SSL_set_accept_state(ssl_.get());
}

TlsStream::~TlsStream() {
    if (!ssl_) return;
    // A job paused in a signature must end before SSL_free. It can only be
    // resumed on the thread that started it; a frame destroyed elsewhere
    // (the runtime being torn down at exit) leaves it to the process's end.
    if (SSL_waiting_for_async(ssl_.get())) {
        if (std::this_thread::get_id() != loop_thread_ || !sign_ctx_) {
            (void)ssl_.release();
            return;
        }
        sign_ctx_->abandon();
        for (int i = 0; i < MAX_TEARDOWN_RESUMES && SSL_waiting_for_async(ssl_.get()); ++i) {
            AsyncSignScope scope(*sign_ctx_);
            SSL_do_handshake(ssl_.get());
        }
        if (SSL_waiting_for_async(ssl_.get())) {
            (void)ssl_.release();  // cannot end it: leak rather than crash
        } else if (jobs_) {
            jobs_->job_ended();
        }
    }
    ERR_clear_error();
}

asio::awaitable<std::error_code> TlsStream::wait_async_job() {
    if (sign_ctx_->pending()) {
        co_await sign_ctx_->wait_signature();
    } else {
        // The job paused for something other than our signature, or its
        // reply is already in: give the loop a turn and resume it.
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    }
    co_return std::error_code{};
}

void TlsStream::abort_handshake() {
    aborted_ = true;
    if (sign_ctx_) sign_ctx_->abandon();
    job_waiter_.cancel();
    std::error_code ignored;
    socket_.cancel(ignored);
}

asio::awaitable<Status> TlsStream::handshake() {
    if (!ssl_) co_return Error("no TLS connection");
    loop_thread_ = std::this_thread::get_id();
    // Needed only until the handshake ends; an idle connection keeps none.
    sign_ctx_ = std::make_unique<AsyncSignContext>(socket_.get_executor());
    SSL_set_mode(ssl_.get(), SSL_MODE_ASYNC);
    // Before the thread's first job; the cap comes with the route's settings.
    const TlsServerConfig* route_tls = TlsServerConfig::of(ssl_.get());
    AsyncJobs& jobs = AsyncJobs::here(route_tls ? route_tls->jobs_per_worker() : 0);
    jobs_ = &jobs;
    bool woken = false;  // the last wait was for a job
    for (int step = 0; step < MAX_HANDSHAKE_STEPS; ++step) {
        ERR_clear_error();
        errno = 0;
        int ret;
        {
            const bool held = SSL_waiting_for_async(ssl_.get());
            AsyncSignScope scope(*sign_ctx_);
            ret = SSL_do_handshake(ssl_.get());
            const bool holds = SSL_waiting_for_async(ssl_.get());
            if (!held && holds) jobs.job_paused();
            if (held && !holds) jobs.job_ended();
        }
        const int err = SSL_get_error(ssl_.get(), ret);
        if (err != SSL_ERROR_WANT_ASYNC_JOB) {
            woken = false;
            jobs.settle();
        }
        if (ret == 1) {
            // Jobs are for the signature only; reads and writes run inline.
            SSL_clear_mode(ssl_.get(), SSL_MODE_ASYNC);
            sign_time_ = sign_ctx_->sign_time();
            sign_ctx_.reset();
            co_return Ok{};
        }
        std::error_code ec;
        switch (err) {
            case SSL_ERROR_WANT_READ:
                std::tie(ec) = co_await socket_.async_wait(asio::socket_base::wait_read, use_nothrow);
                break;
            case SSL_ERROR_WANT_WRITE:
                std::tie(ec) = co_await socket_.async_wait(asio::socket_base::wait_write, use_nothrow);
                break;
            case SSL_ERROR_WANT_ASYNC:
                ec = co_await wait_async_job();
                break;
            case SSL_ERROR_WANT_ASYNC_JOB:
                // Every job of this loop's pool is paused in a signature.
                if (jobs.paused() == 0) {
                    // None of them is ours to wait for: try again next turn.
                    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
                } else {
                    // A handshake woken that found none again keeps its place.
                    co_await job_waiter_.wait(jobs, woken);
                    woken = true;
                    if (aborted_) jobs.settle();  // the job it was woken for goes to the next
                }
                break;
            default: {
                const int saved_errno = errno;
                const unsigned long first = ERR_peek_error();
                failure_code_ = first;
                client_left_ = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && first == 0) ||
                               (ERR_GET_LIB(first) == ERR_LIB_SSL &&
                                ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
                std::string text = drain_tls_errors();
                if (text.empty()) {
                    if (err == SSL_ERROR_SYSCALL && saved_errno != 0) {
                        text = std::system_category().message(saved_errno);
                    } else if (err == SSL_ERROR_ZERO_RETURN) {
                        text = "peer sent close_notify during the handshake";
                    } else {
                        text = "peer closed the connection during the handshake";
                    }
                }
                co_return Error(std::move(text));
            }
        }
        if (aborted_) co_return Error("handshake aborted");
        if (ec) co_return Error::from(ec);
    }
    co_return Error("handshake did not finish");
}

std::optional<std::chrono::nanoseconds> TlsStream::sign_time() const {
    return sign_ctx_ ? sign_ctx_->sign_time() : sign_time_;
}

std::error_code TlsStream::io_error(int ssl_error, int ret) {
    (void)ret;
    if (ssl_error == SSL_ERROR_SYSCALL) {
        unsigned long code = ERR_peek_last_error();
        if (code == 0) {
            int e = errno;
            ERR_clear_error();
            return e ? std::error_code(e, std::system_category())
                     : std::make_error_code(std::errc::connection_reset);
        }
    }
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return std::make_error_code(std::errc::protocol_error);
    return {static_cast<int>(code & 0x7fffffffUL), tls_category()};
}

bool TlsStream::buffered() const {
    // Decrypted bytes, and records read ahead, need no wait. Read-ahead
    // bytes count only until a read has found the socket empty: from then
    // on they are part of a record, and waking for them would spin.
    return SSL_pending(ssl_.get()) > 0 || replay_.replaying() || (!starved_ && SSL_has_pending(ssl_.get()) == 1);
}

IoResult TlsStream::read_some(std::span<std::uint8_t> into) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl_.get(), into.data(), into.size(), &n);
    if (ret == 1) {
        starved_ = false;
        return IoResult{{}, n};
    }
    const int err = SSL_get_error(ssl_.get(), ret);
    switch (err) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: starved_ = true; return IoResult{asio::error::would_block, 0};
        case SSL_ERROR_ZERO_RETURN: return IoResult{asio::error::eof, 0};
        default: return IoResult{io_error(err, ret), 0};
    }
}

IoResult TlsStream::write_some(std::span<const std::uint8_t> from) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    // Without partial writes, success means every byte; a retry after
    // WANT_WRITE repeats the same bytes, as OpenSSL requires.
    const int ret = SSL_write_ex(ssl_.get(), from.data(), from.size(), &n);
    if (ret == 1) return IoResult{{}, n};
    const int err = SSL_get_error(ssl_.get(), ret);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return IoResult{asio::error::would_block, 0};
    return IoResult{io_error(err, ret), 0};
}

std::error_code TlsStream::shutdown_write() {
    // close_notify first, then the TCP write side.
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_shutdown(ssl_.get());
    if (ret < 0) {
        const int err = SSL_get_error(ssl_.get(), ret);
        if (err == SSL_ERROR_WANT_WRITE) return asio::error::would_block;
        // WANT_READ: our close_notify is out; the peer's is read by the
        // other direction.
        if (err != SSL_ERROR_WANT_READ) return io_error(err, ret);
    }
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    return ec;
}

}  // namespace vellumgate
