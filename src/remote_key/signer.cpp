/*
 * Runs one signature request from cap to metrics and turns the reply into signature bytes or an
 * error. The same RSP judgement works twice: inside the exchange, where it can send the request on
 * to another signer, and afterwards on the outcome. Cap refusals and exchange failures travel as a
 * failed result, so they pass through the same counting and error wrapping.
 */
#include "remote_key/signer.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "remote_key/exchange.hpp"
#include "remote_key/sign_limits.hpp"
#include "remote_key/signer_pool.hpp"

namespace vellumgate {

RemoteSigner::RemoteSigner(std::shared_ptr<const RemoteKeyConfig> cfg, rsp::RspAlgorithm algorithm,
                           std::shared_ptr<RouteMetrics> metrics)
    : cfg_(std::move(cfg)), algorithm_(algorithm), metrics_(std::move(metrics)) {}

std::string RemoteSigner::debug() const {
    return fmt::format("RemoteSigner {{ cfg: {}, algorithm: {}, metrics: {} }}", cfg_->debug(),
                       rsp::algorithm_name(static_cast<std::uint8_t>(algorithm_)),
                       metrics_ ? metrics_->debug() : std::string("None"));
}

Result<rsp::Bytes> interpret_sign_reply(const Result<RspResponse>& reply) {
    if (!reply.ok()) return reply.error();
    if (auto refused = check_sign_reply(reply.value())) return std::move(*refused);
    return reply.value().payload;
}

std::optional<Error> check_sign_reply(const RspResponse& reply) {
    // Tested before the empty payload, so an ERROR reply carrying no bytes is still reported as
    // the signer's error.
    if (reply.flags & rsp::flag::ERROR) {
        rsp::ErrorPayload e = rsp::decode_error_payload(reply.payload);
        return Error(fmt::format("signer replied {}: {}", e.status, e.text));
    }
    if (reply.payload.empty()) return Error("signer replied with empty signature");
    return std::nullopt;
}

Result<rsp::Bytes> RemoteSigner::sign(rsp::ByteView message, SignatureCheck check, SignWait* wait) const {
    const auto start = std::chrono::steady_clock::now();
    const auto code = static_cast<std::uint8_t>(algorithm_);

    // Declared at function scope so the place stays taken until sign returns by whichever path;
    // without a cap it stays empty and nothing is limited.
    std::optional<SignSlot> slot;
    if (cfg_->sign_cap) slot.emplace(cfg_->sign_cap->try_take());
    ExchangeOptions options{check_sign_reply, std::nullopt};
    if (check) {
        options.check = [check = std::move(check)](const RspResponse& reply) -> std::optional<Error> {
            // The RSP judgement goes first, so `check` sees only a non-empty payload from a reply
            // without the ERROR flag.
            if (auto refused = check_sign_reply(reply)) return refused;
            return check(reply.payload);
        };
    }
    Result<RspResponse> reply =
        (slot && !slot->held())
            ? Result<RspResponse>(Error(fmt::format("too many signatures in flight (SIGNER_MAX_IN_FLIGHT={})",
                                                    cfg_->sign_cap->max())))
        : wait ? wait->exchange(cfg_, code, message, std::move(options))
               : exchange(*cfg_, 0x00, code, message, SIGN_REPLY_CAPACITY, std::move(options));
    Result<rsp::Bytes> result = interpret_sign_reply(reply);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // `turned_down` is also set for ERROR or empty replies, but those already failed in
    // interpret_sign_reply, leaving only refusals by `check` here.
    if (elapsed.count() < 0) elapsed = {};
    // A signature the RSP reply check let through but `check` turned down.
    const bool refused = result.ok() && reply->turned_down;
    if (metrics_) {
        increment(metrics_->sign_requests);
        // An abandoned wait still counts as a request and in the duration, but not as an error.
        const bool abandoned = !result.ok() && wait && wait->abandoned();
        if ((!result.ok() && !abandoned) || refused) increment(metrics_->sign_errors);
        metrics_->sign_duration.observe(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    }
    if (refused) {
        // interpret_sign_reply copied the payload, so the refused signature exists twice here and
        // both copies are wiped.
        OPENSSL_cleanse(result.value().data(), result.value().size());
        OPENSSL_cleanse(reply->payload.data(), reply->payload.size());
        return std::move(*reply->turned_down);
    }
    if (!result.ok()) {
        return Error(fmt::format("remote signing via {} failed: {}",
                                 cfg_->pool ? cfg_->pool->addresses() : format_endpoint(cfg_->signer_addr),
                                 result.error().alternate()));
    }
    return result;
}

}  // namespace vellumgate
