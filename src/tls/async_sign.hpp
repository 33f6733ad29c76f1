// One connection's bridge between a handshake paused in an OpenSSL async job
// and its event loop: the sign call, inside the job, starts the exchange on
// the loop and pauses the job; the connection waits for the outcome and
// resumes the job. The handshake installs it (with `AsyncSignScope`) around
// every SSL_do_handshake call of a connection running in SSL_MODE_ASYNC; the
// key provider's sign call, inside the job, finds it through in_job().
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "common/wakeup.hpp"
#include "remote_key/codec.hpp"
#include "remote_key/config.hpp"
#include "remote_key/exchange.hpp"
#include "remote_key/signer.hpp"

namespace vellumgate {

class AsyncSignContext final : public SignWait {
public:
    explicit AsyncSignContext(asio::any_io_executor executor);
    // Abandons the signature in flight, if any.
    ~AsyncSignContext() override;
    AsyncSignContext(const AsyncSignContext&) = delete;
    AsyncSignContext& operator=(const AsyncSignContext&) = delete;

    // True while a signature of this connection is in flight.
    bool pending() const;
    // Completes when the signature in flight has its outcome (at once if it
    // has one already); the job can then be resumed.
    asio::awaitable<void> wait_signature();
    // Fails the signature in flight and cancels its exchange, so that the
    // next resumption of the job ends it. No effect when none is pending.
    void abandon();
    // True once abandon() has failed a signature of this connection.
    bool abandoned() const override { return abandoned_; }
    // How long this connection's signatures took, from the sign call to
    // their outcome; none while none has had one.
    std::optional<std::chrono::nanoseconds> sign_time() const { return sign_time_; }

    // The sign call, inside the job: runs the exchange on the loop and
    // pauses the job until it has an outcome.
    Result<RspResponse> exchange(const std::shared_ptr<const RemoteKeyConfig>& cfg, std::uint8_t algorithm,
                                 rsp::ByteView message, ExchangeOptions options) override;

    static AsyncSignContext* current();
    // The current thread's context when the caller runs inside an async job
    // (how a sign call waits there), otherwise none (it then blocks).
    static SignWait* in_job();

    struct InFlight;  // the signature in flight, shared with its exchange

private:
    friend class AsyncSignScope;
    asio::any_io_executor executor_;
    std::shared_ptr<InFlight> in_flight_;
    Wakeup signed_;
    std::optional<std::chrono::nanoseconds> sign_time_;
    bool abandoned_ = false;
};

// Makes `ctx` the current thread's sign context for its lifetime.
class AsyncSignScope {
public:
    explicit AsyncSignScope(AsyncSignContext& ctx);
    ~AsyncSignScope();
    AsyncSignScope(const AsyncSignScope&) = delete;
    AsyncSignScope& operator=(const AsyncSignScope&) = delete;

private:
    AsyncSignContext* previous_;
};

}  // namespace vellumgate
