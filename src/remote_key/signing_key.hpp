// The signing key of a certified key whose private half lives at the signer,
// and the per-handshake signer that sends one RSP signature request.
//
// A sign call never blocks an event loop when the handshake runs inside an
// OpenSSL async job on a loop that installed an `AsyncSignContext`: the
// exchange then runs on that loop and the job pauses until the reply is in.
// Everywhere else (tools, tests without a loop) the blocking exchange runs.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/wakeup.hpp"
#include "metrics/registry.hpp"
#include "remote_key/codec.hpp"
#include "remote_key/config.hpp"
#include "remote_key/exchange.hpp"

namespace vellumgate {

enum class KeyKind { Rsa, EcdsaP256, EcdsaP384, Ed25519 };

// TLS signature algorithm family reported for a key.
enum class SigAlg { Rsa, Ecdsa, Ed25519 };

// TLS SignatureScheme code points (RFC 8446, 4.2.3).
enum class TlsScheme : std::uint16_t {
    RsaPkcs1Sha256 = 0x0401,
    RsaPkcs1Sha384 = 0x0501,
    RsaPkcs1Sha512 = 0x0601,
    EcdsaSecp256r1Sha256 = 0x0403,
    EcdsaSecp384r1Sha384 = 0x0503,
    RsaPssRsaeSha256 = 0x0804,
    RsaPssRsaeSha384 = 0x0805,
    RsaPssRsaeSha512 = 0x0806,
    Ed25519 = 0x0807,
};

// "rsa_pss_rsae_sha256" ... (the IANA names, also OpenSSL's sigalgs names).
std::string_view scheme_name(TlsScheme s);
std::string_view key_kind_name(KeyKind k);
std::string_view sig_alg_name(SigAlg a);

struct SchemeEntry {
    TlsScheme scheme;
    rsp::RspAlgorithm algorithm;
};

// The key's schemes in order of preference.
std::span<const SchemeEntry> schemes_for(KeyKind kind);
SigAlg sig_alg_for(KeyKind kind);

class RemoteSigner;

// A judgement of a signature the signer returned, made before it is used (the
// TLS layer verifies it with the certificate's public key): an error turns it
// down. Asked about each signer's signature; it may be asked twice about the
// same one and must then answer the same.
using SignatureCheck = std::function<std::optional<Error>(rsp::ByteView signature)>;

class RemoteSigningKey : public std::enable_shared_from_this<RemoteSigningKey> {
public:
    RemoteSigningKey(KeyKind kind, std::shared_ptr<const RemoteKeyConfig> cfg, std::shared_ptr<RouteMetrics> metrics);

    KeyKind kind() const { return kind_; }
    const std::shared_ptr<const RemoteKeyConfig>& cfg() const { return cfg_; }
    std::span<const SchemeEntry> schemes() const { return schemes_; }
    SigAlg sig_alg() const { return sig_alg_; }
    const std::shared_ptr<RouteMetrics>& metrics() const { return metrics_; }

    // The key's preference wins: the first of `schemes` that was offered.
    std::optional<RemoteSigner> choose_scheme(std::span<const TlsScheme> offered) const;
    // The signer for one scheme of this key, if the key has it.
    std::optional<RemoteSigner> signer_for(TlsScheme scheme) const;

    // "rsa_pss_rsae_sha256:...": the scheme list in OpenSSL's sigalgs syntax.
    const std::string& sigalgs_list() const { return sigalgs_list_; }

    // RemoteSigningKey { cfg: ..., schemes: [(rsa_pss_rsae_sha256, RsaPssSha256), ...], sig_alg: RSA, metrics: ... }
    std::string debug() const;

private:
    KeyKind kind_;
    std::shared_ptr<const RemoteKeyConfig> cfg_;
    std::span<const SchemeEntry> schemes_;
    SigAlg sig_alg_;
    std::shared_ptr<RouteMetrics> metrics_;
    std::string sigalgs_list_;
};

class RemoteSigner {
public:
    RemoteSigner(std::shared_ptr<const RemoteKeyConfig> cfg, TlsScheme scheme, rsp::RspAlgorithm algorithm,
                 std::shared_ptr<RouteMetrics> metrics);

    TlsScheme scheme() const { return scheme_; }
    rsp::RspAlgorithm algorithm() const { return algorithm_; }

    // Sends `message` unchanged to the signer and returns its signature.
    // Counted in sign_requests / sign_errors / sign_duration whatever the
    // outcome, except that a signature the connection abandoned (its client
    // left, or its handshake ran out of time) is no signer error. The error reads "remote signing via {addr} failed: {chain}".
    //
    // With `check`, a signature it turns down fails the call with the
    // check's own error, as it is. On a route with several signers the check
    // judges each signer's reply inside the exchange: a turned-down signature
    // counts against the signer that sent it and the request moves on to the
    // next signer; the call fails only when no signer's signature passes.
    Result<rsp::Bytes> sign(rsp::ByteView message, SignatureCheck check = {}) const;

    // RemoteSigner { cfg: ..., scheme: ..., algorithm: ..., metrics: ... }
    std::string debug() const;

private:
    std::shared_ptr<const RemoteKeyConfig> cfg_;
    TlsScheme scheme_;
    rsp::RspAlgorithm algorithm_;
    std::shared_ptr<RouteMetrics> metrics_;
};

// Turns an RSP reply into the signature: "signer replied {status}: {text}"
// for ERROR replies, "signer replied with empty signature" for no payload.
Result<rsp::Bytes> interpret_sign_reply(const Result<RspResponse>& reply);

// The same judgement as a reply check: with several signers an error reply
// or an empty signature moves the request on to the next signer.
std::optional<Error> check_sign_reply(const RspResponse& reply);

// One connection's bridge between a handshake paused in an OpenSSL async
// job and its event loop. The sign path, inside the job, starts the
// exchange on the loop and pauses the job; the connection waits for the
// outcome and resumes the job. Install it (with `AsyncSignScope`) around
// every SSL_do_handshake call of a connection running in SSL_MODE_ASYNC.
class AsyncSignContext {
public:
    explicit AsyncSignContext(asio::any_io_executor executor);
    // Abandons the signature in flight, if any.
    ~AsyncSignContext();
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
    bool abandoned() const { return abandoned_; }

    // The sign path, inside the job: runs the exchange on the loop and
    // pauses the job until it has an outcome.
    Result<RspResponse> exchange_in_job(const std::shared_ptr<const RemoteKeyConfig>& cfg, std::uint8_t algorithm,
                                        rsp::ByteView message, ExchangeOptions options = {});
    static AsyncSignContext* current();

    struct InFlight;  // the signature in flight, shared with its exchange

private:
    friend class AsyncSignScope;
    asio::any_io_executor executor_;
    std::shared_ptr<InFlight> in_flight_;
    Wakeup signed_;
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
