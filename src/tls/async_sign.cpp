#include "tls/async_sign.hpp"

#include <openssl/async.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <memory>

namespace vellumgate {
namespace {

// A handshake resumes its job once the reply is in; far more resumptions
// than any exchange can cause means something is wrong.
constexpr int MAX_JOB_RESUMES = 1'000'000;

thread_local AsyncSignContext* t_current_context = nullptr;

}  // namespace

// The signature in flight of one connection, shared by its context and the
// exchange's completion. Whichever ends first (the reply, or the connection
// abandoning the wait) sets `result`; the later one changes nothing. Only
// the first touches `ready`, which belongs to the context: the context
// abandons the wait before it goes away.
struct AsyncSignContext::InFlight {
    Wakeup* ready = nullptr;
    std::optional<Result<RspResponse>> result;
    asio::cancellation_signal cancel;

    void complete(Result<RspResponse> r) {
        if (result) return;
        result.emplace(std::move(r));
        ready->notify();
    }
};

AsyncSignContext::AsyncSignContext(asio::any_io_executor executor) : executor_(std::move(executor)) {}

AsyncSignContext::~AsyncSignContext() { abandon(); }

bool AsyncSignContext::pending() const { return in_flight_ && !in_flight_->result; }

asio::awaitable<void> AsyncSignContext::wait_signature() { return signed_.wait(); }

void AsyncSignContext::abandon() {
    if (!in_flight_ || in_flight_->result) return;
    abandoned_ = true;
    in_flight_->complete(Error("connection closed while the signature was pending"));
    // The exchange sends nothing more and closes its socket on its next turn.
    asio::post(executor_, [in_flight = in_flight_] { in_flight->cancel.emit(asio::cancellation_type::terminal); });
}

namespace {

asio::awaitable<void> sign_exchange(std::shared_ptr<AsyncSignContext::InFlight> in_flight,
                                    std::shared_ptr<const RemoteKeyConfig> cfg, std::uint8_t algorithm,
                                    rsp::Bytes payload, ExchangeOptions options) {
    auto reply = co_await async_exchange(std::move(cfg), 0x00, algorithm, std::move(payload), SIGN_REPLY_CAPACITY,
                                         std::move(options));
    in_flight->complete(std::move(reply));
}

}  // namespace

// Runs inside an OpenSSL async job (a 32 KiB stack): keep this frame small;
// everything sizeable lives in the heap-allocated InFlight.
Result<RspResponse> AsyncSignContext::exchange(const std::shared_ptr<const RemoteKeyConfig>& cfg,
                                                      std::uint8_t algorithm, rsp::ByteView message,
                                                      ExchangeOptions options) {
    // No wait fd: the connection learns of the reply from the wake-up, which
    // costs no descriptor and no system call.
    const auto started = std::chrono::steady_clock::now();
    auto in_flight = std::make_shared<InFlight>();
    signed_.reset();
    in_flight->ready = &signed_;
    in_flight_ = in_flight;

    // The exchange starts from the loop, after this job has paused, so that
    // its set-up runs on the loop's own stack.
    asio::post(executor_, [in_flight, executor = executor_, cfg = cfg, algorithm,
                           payload = rsp::Bytes(message.begin(), message.end()),
                           options = std::move(options)]() mutable {
        if (in_flight->result) return;  // abandoned before it started
        asio::co_spawn(executor,
                       sign_exchange(in_flight, std::move(cfg), algorithm, std::move(payload), std::move(options)),
                       asio::bind_cancellation_slot(in_flight->cancel.slot(), [in_flight](std::exception_ptr e) {
                           // Only resource exhaustion can throw in there.
                           if (e) in_flight->complete(Error("RSP exchange failed unexpectedly"));
                       }));
    });

    for (int i = 0; !in_flight->result && i < MAX_JOB_RESUMES; ++i) {
        if (ASYNC_pause_job() != 1) break;
    }
    in_flight_.reset();
    sign_time_ = sign_time_.value_or(std::chrono::nanoseconds{0}) + (std::chrono::steady_clock::now() - started);
    if (!in_flight->result) return Error("signature wait ended without a reply");
    return std::move(*in_flight->result);
}

AsyncSignContext* AsyncSignContext::current() { return t_current_context; }

SignWait* AsyncSignContext::in_job() { return ASYNC_get_current_job() ? t_current_context : nullptr; }

AsyncSignScope::AsyncSignScope(AsyncSignContext& ctx) : previous_(t_current_context) { t_current_context = &ctx; }
AsyncSignScope::~AsyncSignScope() { t_current_context = previous_; }

}  // namespace vellumgate
