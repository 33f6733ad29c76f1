/*
 * Gets a certificate chain with one query, or with two when the reply is a proof-of-work
 * challenge. Each exchange is given usable_cert_reply as its test of a reply; the first accepts a
 * challenge, the second does not. Between them solve_pow searches for a nonce, which goes back
 * with the challenge and the host. The final reply is turned into a result by certificate_from,
 * the same function the test uses, so both judge a certificate reply alike.
 */
#include "certs/query.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <bit>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "common/openssl_ptr.hpp"
#include "remote_key/exchange.hpp"

namespace vellumgate {
namespace {

constexpr std::string_view TARGET = "vellumgate::certs";

unsigned leading_zero_bits(const unsigned char* digest, std::size_t len) {
    unsigned bits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        // The first nonzero byte ends the count. For digest 00 1F it is 8 for the zero byte plus 3
        // for 0x1F, so 11. The byte stays an unsigned char, so countl_zero counts within 8 bits.
        if (digest[i] != 0) return bits + static_cast<unsigned>(std::countl_zero(digest[i]));
        bits += 8;
    }
    return bits;
}

Result<CertQueryResult> certificate_from(const RspResponse& reply) {
    if (!(reply.flags & rsp::flag::CERT)) return Error("signer response is missing the CERT flag");
    auto chain = rsp::decode_chain_payload(reply.payload);
    if (auto* err = std::get_if<rsp::RspCodecError>(&chain))
        return Error(rsp::to_string(*err)).context("decode certificate chain payload");
    return CertQueryResult{reply.certificate_id, std::move(std::get<std::vector<rsp::Bytes>>(chain))};
}

// With several signers, replies that cannot serve the query move it on to
// the next signer: errors (a challenge only on the first query) and
// certificate replies that do not decode.
std::optional<Error> usable_cert_reply(const RspResponse& reply, bool challenge_allowed) {
    // Tested before the certificate decoding, so an error's payload is never read as a chain.
    // Returning nothing means the reply is usable.
    if (reply.flags & rsp::flag::ERROR) {
        auto status = rsp::decode_error_payload(reply.payload);
        // A challenge must also decode to count as usable, since without its fields there is
        // nothing to solve.
        if (challenge_allowed && status.code == static_cast<std::uint16_t>(rsp::RspStatus::PowRequired) &&
            rsp::decode_pow_challenge(reply.payload))
            return std::nullopt;
        return Error(fmt::format("signer replied {}: {}", status.status, status.text));
    }
    auto cert = certificate_from(reply);
    if (!cert) return std::move(cert).error();
    return std::nullopt;
}

}  // namespace

Result<std::uint64_t> solve_pow(rsp::ByteView challenge, std::uint8_t difficulty) {
    // Each extra bit doubles the expected work; 32 bits is about 4 billion
    // hashes, minutes of one core, which is the longest wait an operator
    // would accept at start-up. Anything harder is refused before any work.
    if (difficulty > MAX_POW_DIFFICULTY)
        return Error(fmt::format("proof-of-work difficulty {} exceeds the limit of {} bits", difficulty,
                                 MAX_POW_DIFFICULTY));
    // Every digest has at least zero leading zero bits, so the smallest nonce is 0 and no hash is
    // needed.
    if (difficulty == 0) return std::uint64_t{0};

    using MdPtr = std::unique_ptr<EVP_MD, OsslFree<EVP_MD_free>>;
    // Drops entries left by earlier OpenSSL calls on this thread, so that they are not taken for
    // the cause of a failure below.
    ERR_clear_error();
    // Fetched once, outside the loop, because a lookup for each candidate would add to the cost of
    // every hash. The context is reused too: each init starts a new digest in it.
    MdPtr sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!sha256 || !ctx) return openssl_error("set up SHA-256 for the proof of work");

    rsp::Bytes buffer(challenge.begin(), challenge.end());
    buffer.resize(challenge.size() + 8);
    // Taken after the resize, which may move the storage. From here on only these last 8 bytes
    // change; the challenge in front stays as copied.
    unsigned char* nonce_bytes = buffer.data() + challenge.size();
    unsigned char digest[EVP_MAX_MD_SIZE];
    // Ends by itself: the difficulty is at most 32 bits, and the u64 range
    // is the outer bound.
    for (std::uint64_t n = 0;; ++n) {
        // Highest byte first: n = 258 is written as 00 00 00 00 00 00 01 02.
        for (int i = 0; i < 8; ++i) nonce_bytes[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
        unsigned int len = 0;
        if (EVP_DigestInit_ex2(ctx.get(), sha256.get(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx.get(), buffer.data(), buffer.size()) != 1 ||
            EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
            return openssl_error("hash a proof-of-work candidate");
        // Candidates are tried in rising order from 0, so the first match is also the smallest.
        if (leading_zero_bits(digest, len) >= difficulty) return n;
        // Checked before the increment, which would wrap n to 0 and start the search over.
        if (n == UINT64_MAX) break;
    }
    return Error("no proof-of-work nonce found");
}

Result<CertQueryResult> query_certificate(const RemoteKeyConfig& cfg, std::string_view host) {
    // An empty host is accepted only when the configuration holds a nonzero certificate id.
    if (host.empty() && cfg.certificate_id == 0)
        return Error("certificate query needs a host name or a certificate id");
    // A lambda, so the text is formatted only on the failure paths.
    auto query_context = [&] { return fmt::format("certificate query for '{}'", host); };

    rsp::ByteView host_bytes(reinterpret_cast<const std::uint8_t*>(host.data()), host.size());
    ExchangeOptions options{[](const RspResponse& r) { return usable_cert_reply(r, true); }, std::nullopt};
    auto first = exchange(cfg, rsp::flag::CERT, 0, host_bytes, CERT_REPLY_CAPACITY, std::move(options));
    if (!first) return std::move(first).error().context(query_context());
    RspResponse reply = std::move(*first);

    if (reply.flags & rsp::flag::ERROR) {
        auto status = rsp::decode_error_payload(reply.payload);
        // Only a challenge leads to a second query; any other error status ends the call here.
        if (status.code != static_cast<std::uint16_t>(rsp::RspStatus::PowRequired))
            return Error(fmt::format("signer replied {}: {}", status.status, status.text));
        auto challenge = rsp::decode_pow_challenge(reply.payload);
        if (!challenge) return Error("parse POW_REQUIRED challenge");

        VG_DEBUG(TARGET, "solving certificate-query proof-of-work", log::field("bits", challenge->difficulty));
        auto nonce = solve_pow(challenge->challenge, challenge->difficulty);
        // Returned before the second exchange, so a difficulty above the limit costs neither
        // hashing nor another query.
        if (!nonce) return std::move(nonce).error();

        auto answer = rsp::encode_pow_answer(challenge->challenge, *nonce, host);
        // The answer goes first to the signer that set the challenge.
        ExchangeOptions again{[](const RspResponse& r) { return usable_cert_reply(r, false); }, reply.from};
        // At most one challenge is solved per call: if this reply is an error, even a new
        // challenge, the query fails below.
        auto second = exchange(cfg, rsp::flag::CERT | rsp::flag::POW, 0, answer, CERT_REPLY_CAPACITY, std::move(again));
        if (!second) return std::move(second).error().context(query_context());
        reply = std::move(*second);
        if (reply.flags & rsp::flag::ERROR) {
            auto again = rsp::decode_error_payload(reply.payload);
            return Error(fmt::format("signer replied {} after proof-of-work: {}", again.status, again.text));
        }
    }
    return certificate_from(reply);
}

}  // namespace vellumgate
