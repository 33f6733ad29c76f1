/*
 * Signs TLS handshake messages by asking a remote signer. Fixed tables map each key kind to its
 * schemes; a RemoteSigningKey picks one and hands out a RemoteSigner, whose sign() takes a slot,
 * runs one exchange and judges the reply. Inside an OpenSSL job with a current AsyncSignContext,
 * the exchange is posted to the loop and the job pauses; otherwise a blocking exchange runs. The
 * two sides of a paused signature share a reference-counted InFlight, where the first outcome
 * stands. The connection must have an AsyncSignScope in place when it enters the handshake, as
 * sign() finds its context through a thread-local pointer.
 */
#include "remote_key/signing_key.hpp"

#include <openssl/async.h>
#include <openssl/crypto.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>

#include "remote_key/exchange.hpp"
#include "remote_key/sign_limits.hpp"
#include "remote_key/signer_pool.hpp"

namespace vellumgate {

namespace {

using rsp::RspAlgorithm;

// Order matters in this table: choose_scheme takes the first entry that was offered, and the key's
// sigalgs list is written in the same order, so PSS comes ahead of PKCS#1.
constexpr std::array<SchemeEntry, 6> RSA_SCHEMES{{
    {TlsScheme::RsaPssRsaeSha256, RspAlgorithm::RsaPssSha256},
    {TlsScheme::RsaPssRsaeSha384, RspAlgorithm::RsaPssSha384},
    {TlsScheme::RsaPssRsaeSha512, RspAlgorithm::RsaPssSha512},
    {TlsScheme::RsaPkcs1Sha256, RspAlgorithm::RsaPkcs1Sha256},
    {TlsScheme::RsaPkcs1Sha384, RspAlgorithm::RsaPkcs1Sha384},
    {TlsScheme::RsaPkcs1Sha512, RspAlgorithm::RsaPkcs1Sha512},
}};
constexpr std::array<SchemeEntry, 1> P256_SCHEMES{{{TlsScheme::EcdsaSecp256r1Sha256, RspAlgorithm::EcdsaP256Sha256}}};
constexpr std::array<SchemeEntry, 1> P384_SCHEMES{{{TlsScheme::EcdsaSecp384r1Sha384, RspAlgorithm::EcdsaP384Sha384}}};
constexpr std::array<SchemeEntry, 1> ED25519_SCHEMES{{{TlsScheme::Ed25519, RspAlgorithm::Ed25519}}};

// A handshake resumes its job once the reply is in; far more resumptions
// than any exchange can cause means something is wrong.
constexpr int MAX_JOB_RESUMES = 1'000'000;

// Written only by AsyncSignScope, and null on a thread with no scope installed, which sends sign()
// down the blocking path.
thread_local AsyncSignContext* t_current_context = nullptr;

}  // namespace

// The signature in flight of one connection, shared by its context and the
// exchange's completion. Whichever ends first (the reply, or the connection
// abandoning the wait) sets `result`; the later one changes nothing. Only
// the first touches `ready`, which belongs to the context: the context
// abandons the wait before it goes away.
struct AsyncSignContext::InFlight {
    // Not owned. exchange_in_job sets it before posting the exchange, because complete()
    // dereferences it without a test.
    Wakeup* ready = nullptr;
    // Empty means still pending. This one field decides whether the exchange may start, whether
    // the job keeps pausing and whether abandon() has anything to do.
    std::optional<Result<RspResponse>> result;
    asio::cancellation_signal cancel;

    void complete(Result<RspResponse> r) {
        if (result) return;
        // The result is stored before the notification, so whoever wakes up finds the outcome in
        // place.
        result.emplace(std::move(r));
        ready->notify();
    }
};

std::string_view scheme_name(TlsScheme s) {
    switch (s) {
        case TlsScheme::RsaPkcs1Sha256: return "rsa_pkcs1_sha256";
        case TlsScheme::RsaPkcs1Sha384: return "rsa_pkcs1_sha384";
        case TlsScheme::RsaPkcs1Sha512: return "rsa_pkcs1_sha512";
        case TlsScheme::EcdsaSecp256r1Sha256: return "ecdsa_secp256r1_sha256";
        case TlsScheme::EcdsaSecp384r1Sha384: return "ecdsa_secp384r1_sha384";
        case TlsScheme::RsaPssRsaeSha256: return "rsa_pss_rsae_sha256";
        case TlsScheme::RsaPssRsaeSha384: return "rsa_pss_rsae_sha384";
        case TlsScheme::RsaPssRsaeSha512: return "rsa_pss_rsae_sha512";
        case TlsScheme::Ed25519: return "ed25519";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch, a
    // compiler can warn when a new scheme is left without a name.
    return "unknown";
}

std::string_view key_kind_name(KeyKind k) {
    switch (k) {
        case KeyKind::Rsa: return "RSA";
        case KeyKind::EcdsaP256: return "ECDSA P-256";
        case KeyKind::EcdsaP384: return "ECDSA P-384";
        case KeyKind::Ed25519: return "Ed25519";
    }
    return "unknown";
}

std::string_view sig_alg_name(SigAlg a) {
    switch (a) {
        case SigAlg::Rsa: return "RSA";
        case SigAlg::Ecdsa: return "ECDSA";
        case SigAlg::Ed25519: return "ED25519";
    }
    return "unknown";
}

// The returned span views a constexpr table with static storage, so a key can keep it without
// owning anything. An unlisted kind gives an empty span, from which choose_scheme never finds a
// match.
std::span<const SchemeEntry> schemes_for(KeyKind kind) {
    switch (kind) {
        case KeyKind::Rsa: return RSA_SCHEMES;
        case KeyKind::EcdsaP256: return P256_SCHEMES;
        case KeyKind::EcdsaP384: return P384_SCHEMES;
        case KeyKind::Ed25519: return ED25519_SCHEMES;
    }
    return {};
}

SigAlg sig_alg_for(KeyKind kind) {
    switch (kind) {
        case KeyKind::Rsa: return SigAlg::Rsa;
        case KeyKind::EcdsaP256:
        case KeyKind::EcdsaP384: return SigAlg::Ecdsa;
        case KeyKind::Ed25519: return SigAlg::Ed25519;
    }
    return SigAlg::Rsa;
}

RemoteSigningKey::RemoteSigningKey(KeyKind kind, std::shared_ptr<const RemoteKeyConfig> cfg,
                                   std::shared_ptr<RouteMetrics> metrics)
    : kind_(kind),
      cfg_(std::move(cfg)),
      schemes_(schemes_for(kind)),
      sig_alg_(sig_alg_for(kind)),
      metrics_(std::move(metrics)) {
    // The separator goes in front of every name but the first: a P-256 key yields just
    // "ecdsa_secp256r1_sha256", an RSA key six names joined by five colons.
    for (const auto& e : schemes_) {
        if (!sigalgs_list_.empty()) sigalgs_list_ += ':';
        sigalgs_list_ += scheme_name(e.scheme);
    }
}

std::optional<RemoteSigner> RemoteSigningKey::choose_scheme(std::span<const TlsScheme> offered) const {
    // The key's table is the outer loop, so the order of `offered` has no influence. If an RSA key
    // is offered RsaPkcs1Sha256 and then RsaPssRsaeSha384, the result is RsaPssRsaeSha384, the
    // second table entry, because PKCS#1 SHA-256 is only the fourth.
    for (const auto& e : schemes_) {
        for (TlsScheme o : offered) {
            if (o == e.scheme) return RemoteSigner(cfg_, e.scheme, e.algorithm, metrics_);
        }
    }
    return std::nullopt;
}

std::optional<RemoteSigner> RemoteSigningKey::signer_for(TlsScheme scheme) const {
    TlsScheme one[] = {scheme};
    return choose_scheme(one);
}

std::string RemoteSigningKey::debug() const {
    std::string schemes;
    for (const auto& e : schemes_) {
        if (!schemes.empty()) schemes += ", ";
        schemes += fmt::format("({}, {})", scheme_name(e.scheme),
                               rsp::algorithm_name(static_cast<std::uint8_t>(e.algorithm)));
    }
    // The metrics may be null and print as None, but cfg_ is dereferenced untested, so a key needs
    // a configuration.
    return fmt::format("RemoteSigningKey {{ cfg: {}, schemes: [{}], sig_alg: {}, metrics: {} }}", cfg_->debug(),
                       schemes, sig_alg_name(sig_alg_), metrics_ ? metrics_->debug() : std::string("None"));
}

RemoteSigner::RemoteSigner(std::shared_ptr<const RemoteKeyConfig> cfg, TlsScheme scheme, rsp::RspAlgorithm algorithm,
                           std::shared_ptr<RouteMetrics> metrics)
    : cfg_(std::move(cfg)), scheme_(scheme), algorithm_(algorithm), metrics_(std::move(metrics)) {}

std::string RemoteSigner::debug() const {
    return fmt::format("RemoteSigner {{ cfg: {}, scheme: {}, algorithm: {}, metrics: {} }}", cfg_->debug(),
                       scheme_name(scheme_), rsp::algorithm_name(static_cast<std::uint8_t>(algorithm_)),
                       metrics_ ? metrics_->debug() : std::string("None"));
}

Result<rsp::Bytes> interpret_sign_reply(const Result<RspResponse>& reply) {
    if (!reply.ok()) return reply.error();
    const RspResponse& r = reply.value();
    // The flag is tested before the payload, so an ERROR reply is reported with its status and
    // text and its payload is never taken for a signature.
    if (r.flags & rsp::flag::ERROR) {
        rsp::ErrorPayload e = rsp::decode_error_payload(r.payload);
        return Error(fmt::format("signer replied {}: {}", e.status, e.text));
    }
    if (r.payload.empty()) return Error("signer replied with empty signature");
    return r.payload;
}

std::optional<Error> check_sign_reply(const RspResponse& reply) {
    if (reply.flags & rsp::flag::ERROR) {
        rsp::ErrorPayload e = rsp::decode_error_payload(reply.payload);
        return Error(fmt::format("signer replied {}: {}", e.status, e.text));
    }
    if (reply.payload.empty()) return Error("signer replied with empty signature");
    return std::nullopt;
}

Result<rsp::Bytes> RemoteSigner::sign(rsp::ByteView message, SignatureCheck check) const {
    const auto start = std::chrono::steady_clock::now();
    const auto code = static_cast<std::uint8_t>(algorithm_);

    // Kept in a local because the thread's current context can change while the job is paused; the
    // metrics step below must ask the context this call started with.
    AsyncSignContext* ctx = AsyncSignContext::current();
    // The slot is a local, so it stays with this call until it returns, the time spent paused
    // included.
    SignSlot slot = SignSlot::try_take();
    ExchangeOptions options{check_sign_reply, std::nullopt};
    // Set once the exchange has judged a signature good with `check` (it
    // then returns that very reply); otherwise the signature returned, if
    // any, is judged here.
    std::shared_ptr<bool> passed;
    if (check && cfg_->pool && cfg_->pool->members.size() > 1) {
        // Shared rather than a local bool: after an abandoned wait this call can return while the
        // exchange still holds the lambda that writes the flag.
        passed = std::make_shared<bool>(false);
        options.check = [check, passed](const RspResponse& reply) -> std::optional<Error> {
            // The general judgement comes first, so `check` is never handed an error payload or an
            // empty signature.
            if (auto refused = check_sign_reply(reply)) return refused;
            if (auto refused = check(reply.payload)) return refused;
            *passed = true;
            return std::nullopt;
        };
    }
    // Without a slot nothing is sent. The paused path needs both a job and a context: outside a
    // job ASYNC_pause_job returns at once instead of waiting, and without a context there is no
    // loop to run the exchange on.
    Result<rsp::Bytes> result =
        !slot.held() ? Result<rsp::Bytes>(Error(fmt::format("too many signatures in flight (SIGNER_MAX_IN_FLIGHT={})",
                                                            signer_max_in_flight())))
        : (ASYNC_get_current_job() && ctx)
            ? interpret_sign_reply(ctx->exchange_in_job(cfg_, code, message, std::move(options)))
            : interpret_sign_reply(exchange(*cfg_, 0x00, code, message, SIGN_REPLY_CAPACITY, std::move(options)));
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) elapsed = {};
    std::optional<Error> refused;
    // Runs for a route without several signers, where the exchange was given only
    // check_sign_reply. The elapsed time was taken above, so this check is not part of
    // sign_duration.
    if (result.ok() && check && !(passed && *passed)) refused = check(result.value());
    if (metrics_) {
        increment(metrics_->sign_requests);
        const bool abandoned = !result.ok() && ctx && ctx->abandoned();
        // A call refused for want of a slot adds one to both sign_requests and sign_errors; an
        // abandoned one adds one to sign_requests alone. Both are still observed in sign_duration.
        if ((!result.ok() && !abandoned) || refused) increment(metrics_->sign_errors);
        metrics_->sign_duration.observe(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    }
    if (refused) {
        // `refused` is set only when the result holds a value, so value() is valid here.
        // OPENSSL_cleanse wipes the rejected bytes in a way the optimizer does not drop, as it
        // might a plain memset before a free.
        OPENSSL_cleanse(result.value().data(), result.value().size());
        return std::move(*refused);
    }
    if (!result.ok()) {
        return Error(fmt::format("remote signing via {} failed: {}",
                                 cfg_->pool ? cfg_->pool->addresses() : format_endpoint(cfg_->signer_addr),
                                 result.error().alternate()));
    }
    return result;
}

AsyncSignContext::AsyncSignContext(asio::any_io_executor executor) : executor_(std::move(executor)) {}

AsyncSignContext::~AsyncSignContext() { abandon(); }

// Turns false as soon as the outcome is stored, even though the job has yet to be resumed to
// collect it.
bool AsyncSignContext::pending() const { return in_flight_ && !in_flight_->result; }

asio::awaitable<void> AsyncSignContext::wait_signature() { return signed_.wait(); }

void AsyncSignContext::abandon() {
    if (!in_flight_ || in_flight_->result) return;
    abandoned_ = true;
    // Completing comes before cancelling, so the job sees this error and whatever the cancelled
    // exchange reports later is ignored. The posted handler holds InFlight and not `this`, so it
    // can run after the context is gone.
    in_flight_->complete(Error("connection closed while the signature was pending"));
    // The exchange sends nothing more and closes its socket on its next turn.
    asio::post(executor_, [in_flight = in_flight_] { in_flight->cancel.emit(asio::cancellation_type::terminal); });
}

namespace {

// Everything is taken by value or shared pointer, so the coroutine owns its data and can outlive
// the job's frame that requested it.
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
Result<RspResponse> AsyncSignContext::exchange_in_job(const std::shared_ptr<const RemoteKeyConfig>& cfg,
                                                      std::uint8_t algorithm, rsp::ByteView message,
                                                      ExchangeOptions options) {
    // No wait fd: the connection learns of the reply from the wake-up, which
    // costs no descriptor and no system call.
    auto in_flight = std::make_shared<InFlight>();
    // Clears the notification of an earlier signature on this connection; left set, it could end
    // the wait for the new one before its reply is in.
    signed_.reset();
    in_flight->ready = &signed_;
    in_flight_ = in_flight;

    // The exchange starts from the loop, after this job has paused, so that
    // its set-up runs on the loop's own stack.
    asio::post(executor_, [in_flight, executor = executor_, cfg = cfg, algorithm,
                           payload = rsp::Bytes(message.begin(), message.end()),
                           options = std::move(options)]() mutable {
        // A cancellation emitted before co_spawn binds the slot reaches no handler, so it is this
        // test of the result that keeps an abandoned exchange from starting.
        if (in_flight->result) return;  // abandoned before it started
        asio::co_spawn(executor,
                       sign_exchange(in_flight, std::move(cfg), algorithm, std::move(payload), std::move(options)),
                       asio::bind_cancellation_slot(in_flight->cancel.slot(), [in_flight](std::exception_ptr e) {
                           // Only resource exhaustion can throw in there.
                           if (e) in_flight->complete(Error("RSP exchange failed unexpectedly"));
                       }));
    });

    // A resumption does not prove that the reply is in, since the handshake may be re-entered for
    // another reason. The result is therefore tested again before each pause, and a failed pause
    // ends the loop.
    for (int i = 0; !in_flight->result && i < MAX_JOB_RESUMES; ++i) {
        if (ASYNC_pause_job() != 1) break;
    }
    // Only the context's reference is dropped; the local one keeps the outcome alive for the lines
    // below.
    in_flight_.reset();
    if (!in_flight->result) return Error("signature wait ended without a reply");
    // Moving the value out leaves the optional engaged, so a late complete() still finds a result
    // and changes nothing.
    return std::move(*in_flight->result);
}

AsyncSignContext* AsyncSignContext::current() { return t_current_context; }

// Saving the previous pointer lets scopes nest, provided they end in reverse order and on the
// thread that created them, since the pointer is thread-local.
AsyncSignScope::AsyncSignScope(AsyncSignContext& ctx) : previous_(t_current_context) { t_current_context = &ctx; }
AsyncSignScope::~AsyncSignScope() { t_current_context = previous_; }

}  // namespace vellumgate
