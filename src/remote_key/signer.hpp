// One RSP signature request: the signer that sends the bytes to be signed,
// unchanged, and hands the signer's signature back, counted in the route's
// sign metrics. It knows only the RSP algorithm code; which signature scheme
// that serves is its caller's business.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "metrics/registry.hpp"
#include "remote_key/codec.hpp"
#include "remote_key/config.hpp"
#include "remote_key/exchange.hpp"

namespace vellumgate {

// A judgement of a signature the signer returned, made before it is used (the
// caller verifies it with the certificate's public key): an error turns it
// down. Asked once about each signer's signature, inside the exchange.
using SignatureCheck = std::function<std::optional<Error>(rsp::ByteView signature)>;

// How a sign call waits for its exchange. Without one it blocks its thread
// on a private loop; a caller that must not block its event loop passes one
// that runs the exchange on that loop while the caller is paused.
class SignWait {
public:
    virtual ~SignWait() = default;
    virtual Result<RspResponse> exchange(const std::shared_ptr<const RemoteKeyConfig>& cfg, std::uint8_t algorithm,
                                         rsp::ByteView message, ExchangeOptions options) = 0;
    // True once the caller gave up the wait (its connection went away or ran
    // out of time): the failure is then no signer's error.
    virtual bool abandoned() const = 0;
};

class RemoteSigner {
public:
    RemoteSigner(std::shared_ptr<const RemoteKeyConfig> cfg, rsp::RspAlgorithm algorithm,
                 std::shared_ptr<RouteMetrics> metrics);

    rsp::RspAlgorithm algorithm() const { return algorithm_; }

    // Sends `message` unchanged to the signer and returns its signature.
    // Counted in sign_requests / sign_errors / sign_duration whatever the
    // outcome, except that a signature the connection abandoned is no signer
    // error. The error reads "remote signing via {addr} failed: {chain}".
    //
    // The exchange judges each reply once: an RSP error or an empty
    // signature, then `check`. A turned-down reply counts against its signer
    // and the request moves on to the next one; the call fails only when no
    // signer's reply passes, and a signature `check` turned down fails it
    // with the check's own error, as it is.
    Result<rsp::Bytes> sign(rsp::ByteView message, SignatureCheck check = {}, SignWait* wait = nullptr) const;

    // RemoteSigner { cfg: ..., algorithm: ..., metrics: ... }
    std::string debug() const;

private:
    std::shared_ptr<const RemoteKeyConfig> cfg_;
    rsp::RspAlgorithm algorithm_;
    std::shared_ptr<RouteMetrics> metrics_;
};

// Turns an RSP reply into the signature: "signer replied {status}: {text}"
// for ERROR replies, "signer replied with empty signature" for no payload.
Result<rsp::Bytes> interpret_sign_reply(const Result<RspResponse>& reply);

// The same judgement as a reply check.
std::optional<Error> check_sign_reply(const RspResponse& reply);

}  // namespace vellumgate
