#include "remote_key/signing_key.hpp"

#include <openssl/async.h>

#include <asio/post.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "remote_key/exchange.hpp"
#include "remote_key/sign_limits.hpp"

namespace vellumgate {

namespace {

using rsp::RspAlgorithm;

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

thread_local AsyncSignContext* t_current_context = nullptr;

}  // namespace

// Shared by the paused job, the exchange's completion and the connection's
// teardown. Setting `result` wakes the connection, which then resumes the
// job. `ready` belongs to the connection's context, which outlives the
// first completion (its teardown completes the wait itself); later
// completions do nothing.
struct AsyncSignWait {
    Wakeup* ready = nullptr;
    std::optional<Result<RspResponse>> result;
    std::shared_ptr<PendingExchange> exchange;

    void complete(Result<RspResponse> r) {
        if (result) return;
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
    for (const auto& e : schemes_) {
        if (!sigalgs_list_.empty()) sigalgs_list_ += ':';
        sigalgs_list_ += scheme_name(e.scheme);
    }
}

std::optional<RemoteSigner> RemoteSigningKey::choose_scheme(std::span<const TlsScheme> offered) const {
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
    if (r.flags & rsp::flag::ERROR) {
        rsp::ErrorPayload e = rsp::decode_error_payload(r.payload);
        return Error(fmt::format("signer replied {}: {}", e.status, e.text));
    }
    if (r.payload.empty()) return Error("signer replied with empty signature");
    return r.payload;
}

namespace {

// Runs inside an OpenSSL async job (a 32 KiB stack): keep this frame small;
// everything sizeable lives in the heap-allocated wait.
Result<RspResponse> exchange_in_job(ASYNC_JOB* job, AsyncSignContext& ctx,
                                    const std::shared_ptr<const RemoteKeyConfig>& cfg, std::uint8_t algorithm,
                                    rsp::ByteView message) {
    // No wait fd: the connection learns of the reply from the context's
    // wake-up, which costs no descriptor and no system call.
    (void)job;
    auto wait = std::make_shared<AsyncSignWait>();
    ctx.set_pending(wait);

    // The exchange starts from the loop, after this job has paused, so that
    // its set-up runs on the loop's own stack.
    asio::post(ctx.executor(), [wait, executor = ctx.executor(), cfg, algorithm,
                                payload = rsp::Bytes(message.begin(), message.end())]() mutable {
        if (wait->result) return;
        auto pending = start_exchange(executor, cfg, 0x00, algorithm, std::move(payload), SIGN_REPLY_CAPACITY,
                                      [wait](Result<RspResponse> r) { wait->complete(std::move(r)); });
        if (!wait->result) wait->exchange = std::move(pending);
    });

    for (int i = 0; !wait->result && i < MAX_JOB_RESUMES; ++i) {
        if (ASYNC_pause_job() != 1) break;
    }
    ctx.clear_pending();
    wait->exchange.reset();
    if (!wait->result) return Error("signature wait ended without a reply");
    return std::move(*wait->result);
}

}  // namespace

Result<rsp::Bytes> RemoteSigner::sign(rsp::ByteView message) const {
    const auto start = std::chrono::steady_clock::now();
    const auto code = static_cast<std::uint8_t>(algorithm_);

    ASYNC_JOB* job = ASYNC_get_current_job();
    AsyncSignContext* ctx = AsyncSignContext::current();
    SignSlot slot = SignSlot::try_take();
    Result<rsp::Bytes> result =
        !slot.held() ? Result<rsp::Bytes>(Error(fmt::format("too many signatures in flight (SIGNER_MAX_IN_FLIGHT={})",
                                                            signer_max_in_flight())))
        : (job && ctx) ? interpret_sign_reply(exchange_in_job(job, *ctx, cfg_, code, message))
                       : interpret_sign_reply(exchange(*cfg_, 0x00, code, message, SIGN_REPLY_CAPACITY));

    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) elapsed = {};
    if (metrics_) {
        increment(metrics_->sign_requests);
        if (!result.ok()) increment(metrics_->sign_errors);
        metrics_->sign_duration.observe(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    }
    if (!result.ok()) {
        return Error(fmt::format("remote signing via {} failed: {}", format_endpoint(cfg_->signer_addr),
                                 result.error().alternate()));
    }
    return result;
}

AsyncSignContext::AsyncSignContext(asio::any_io_executor executor) : executor_(std::move(executor)) {}

AsyncSignContext::~AsyncSignContext() { abandon(); }

bool AsyncSignContext::pending() const { return wait_ && !wait_->result; }

void AsyncSignContext::abandon() {
    if (!wait_) return;
    auto exchange = wait_->exchange;
    wait_->complete(Error("connection closed while the signature was pending"));
    if (exchange) exchange->cancel();
}

void AsyncSignContext::set_pending(std::shared_ptr<AsyncSignWait> wait) {
    signed_.reset();
    wait->ready = &signed_;
    wait_ = std::move(wait);
}

asio::awaitable<void> AsyncSignContext::wait_signature() { return signed_.wait(); }
void AsyncSignContext::clear_pending() { wait_.reset(); }
AsyncSignContext* AsyncSignContext::current() { return t_current_context; }

AsyncSignScope::AsyncSignScope(AsyncSignContext& ctx) : previous_(t_current_context) { t_current_context = &ctx; }
AsyncSignScope::~AsyncSignScope() { t_current_context = previous_; }

}  // namespace vellumgate
