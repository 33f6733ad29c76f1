/*
 * Decodes a request datagram, routes it by its flags and encodes the answer. handle() drops what
 * deserves no reply and checks the token, then passes certificate queries to certificate() and
 * plain signature requests to sign(); both look keys up in the shared key set. When proof of work
 * is on, a certificate query must first answer a challenge issued by pow_required(). Refusals
 * become error messages that go through the same encoding and size check as good replies.
 */
#include "request_handler.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/log.hpp"
#include "signing.hpp"

namespace vellumgate::signer {
namespace {

constexpr std::string_view LOG_TARGET = "vellumgate_signer";
// The largest UDP payload over IPv4; a reply must fit in one datagram.
constexpr std::size_t MAX_DATAGRAM = 65507;

using rsp::RspStatus;

// Big-endian: 00 00 00 00 00 00 01 02 gives 0x0102 = 258. Nothing is bounds-checked here, so the
// caller must make sure that at + 8 bytes are present.
std::uint64_t read_be64(rsp::ByteView b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
    return v;
}

rsp::RspMessage reply_to(const rsp::RspMessage& req, std::uint8_t flags) {
    rsp::RspMessage out;
    out.flags = flags;
    out.algorithm = req.algorithm;
    out.request_id = req.request_id;
    out.certificate_id = req.certificate_id;
    return out;
}

rsp::RspMessage error_reply(const rsp::RspMessage& req, RspStatus status, std::string_view text) {
    rsp::RspMessage out = reply_to(req, rsp::flag::RESPONSE | rsp::flag::ERROR);
    out.payload = rsp::encode_error_payload(static_cast<std::uint16_t>(status), text);
    return out;
}

// Host names come from the network: show them in logs without control bytes.
std::string printable(std::string_view s) {
    // The cut at 255 bytes bounds the log line. A newline or a non-ASCII byte becomes '?', so
    // "a\nb" shows as "a?b".
    std::string out;
    for (unsigned char c : s.substr(0, 255)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

std::string hex_id(std::uint64_t id) { return fmt::format("{:016x}", id); }

// Overwrites in place and keeps the length. If RAND_bytes fails, the XOR with a nonzero constant
// still changes each byte, such as 0x00 to 0x5a.
void randomize(rsp::Bytes& bytes) {
    if (!bytes.empty() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        for (auto& b : bytes) b ^= 0x5a;  // still not what was signed
    }
}

// The challenge is a view into the request payload and must not outlive it; the host is a copy, so
// it can be moved out.
struct PowAnswer {
    rsp::ByteView challenge;
    std::uint64_t nonce;
    std::string host;
};

// challenge length C (1) || challenge (C) || nonce (8, BE) || host name
std::optional<PowAnswer> parse_pow_answer(rsp::ByteView p) {
    if (p.empty()) return std::nullopt;
    std::size_t c = p[0];
    // Keeps the reads below in range. With p[0] = 16 the payload needs at least 1 + 16 + 8 = 25
    // bytes: the nonce starts at offset 17, the host at 25. Exactly 25 bytes give an empty host,
    // which certificate() resolves by id.
    if (p.size() < 1 + c + 8) return std::nullopt;
    PowAnswer a;
    a.challenge = p.subspan(1, c);
    a.nonce = read_be64(p, 1 + c);
    rsp::ByteView host = p.subspan(1 + c + 8);
    a.host.assign(host.begin(), host.end());
    return a;
}

}  // namespace

RequestHandler::RequestHandler(std::shared_ptr<const KeySet> keys, std::vector<std::string> tokens,
                               std::optional<std::uint8_t> pow_bits)
    : keys_(std::move(keys)), tokens_(std::move(tokens)) {
    // The existence of the book is the switch for proof of work. The test is for a value being
    // present, so a difficulty of 0 creates it too.
    if (pow_bits) challenges_.emplace(*pow_bits);
}

bool RequestHandler::token_accepted(const rsp::Bytes& token) const {
    if (tokens_.empty()) return true;
    bool ok = false;
    // Every configured token is compared, each in constant time.
    for (const auto& t : tokens_) {
        // The length test must come first, as CRYPTO_memcmp reads t.size() bytes from both sides.
        // A match does not end the loop.
        if (t.size() == token.size() && CRYPTO_memcmp(t.data(), token.data(), t.size()) == 0) ok = true;
    }
    return ok;
}

std::optional<rsp::Bytes> RequestHandler::handle(rsp::ByteView datagram, Clock::time_point now) {
    // Later reads rely on this check: the flags in byte 1 and, when decoding fails, the ids in
    // bytes 4 to 19.
    if (datagram.size() < rsp::HEADER_LEN) {
        VG_DEBUG(LOG_TARGET, "dropped datagram shorter than a header", log::field("bytes", datagram.size()));
        return std::nullopt;
    }
    if (datagram[1] & rsp::flag::RESPONSE) {
        VG_DEBUG(LOG_TARGET, "dropped datagram flagged as a reply");
        return std::nullopt;
    }

    rsp::RspMessage reply;
    auto decoded = rsp::decode_message(datagram);
    if (auto* err = std::get_if<rsp::RspCodecError>(&decoded)) {
        // The header is there: answer with its request_id so the sender learns why.
        rsp::RspMessage header;
        header.request_id = read_be64(datagram, 4);
        header.certificate_id = read_be64(datagram, 12);
        bool bad_version = std::holds_alternative<rsp::BadVersion>(*err);
        VG_DEBUG(LOG_TARGET, "undecodable request", log::quoted("error", rsp::to_string(*err)));
        reply = error_reply(header, bad_version ? RspStatus::BadVersion : RspStatus::Malformed, rsp::to_string(*err));
    } else {
        const rsp::RspMessage& req = std::get<rsp::RspMessage>(decoded);
        if (!token_accepted(req.token)) {
            VG_DEBUG(LOG_TARGET, "refused request with an unknown token", log::field("request_id", req.request_id));
            reply = error_reply(req, RspStatus::Unauthorized, "token not accepted");
        } else if (req.flags & rsp::flag::CERT) {
            reply = certificate(req, now);
        } else if (req.flags & rsp::flag::POW) {
            // Without this branch a lone POW flag would fall through to sign() and have its
            // payload signed.
            reply = error_reply(req, RspStatus::Malformed, "POW flag without CERT");
        } else {
            reply = sign(req);
        }
    }

    auto encoded = rsp::encode_message(reply);
    if (auto* bytes = std::get_if<rsp::Bytes>(&encoded); bytes && bytes->size() <= MAX_DATAGRAM) {
        // Garbling comes after encoding and the size check, so the header is randomized along with
        // the payload.
        if (garbage_ == Garbage::Datagram) randomize(*bytes);
        return std::move(*bytes);
    }
    VG_WARN(LOG_TARGET, "reply does not fit one datagram", log::field("request_id", reply.request_id));
    auto fallback = rsp::encode_message(error_reply(reply, RspStatus::Internal, "reply too large for one datagram"));
    if (auto* bytes = std::get_if<rsp::Bytes>(&fallback)) return std::move(*bytes);
    return std::nullopt;
}

rsp::RspMessage RequestHandler::sign(const rsp::RspMessage& req) {
    const SignerKey* key = keys_->by_id(req.certificate_id);
    if (!key) {
        VG_DEBUG(LOG_TARGET, "signature request for an unknown certificate",
                 log::field("certificate_id", hex_id(req.certificate_id)));
        return error_reply(req, RspStatus::UnknownCert, "no certificate with id " + hex_id(req.certificate_id));
    }
    // Must precede sign_message(), which leaves the fit between key and algorithm to its caller.
    if (!key_supports(key->private_key.get(), req.algorithm)) {
        VG_DEBUG(LOG_TARGET, "algorithm does not fit the key", log::field("algorithm", rsp::algorithm_name(req.algorithm)),
                 log::field("certificate_id", hex_id(key->certificate_id)));
        return error_reply(req, RspStatus::BadAlgorithm,
                           rsp::algorithm_name(req.algorithm) + " does not fit the key of " + hex_id(key->certificate_id));
    }
    auto sig = sign_message(key->private_key.get(), req.algorithm, req.payload);
    if (!sig) {
        VG_WARN(LOG_TARGET, "signing failed", log::quoted("error", sig.error().alternate()));
        return error_reply(req, RspStatus::Internal, "signing failed");
    }
    VG_DEBUG(LOG_TARGET, "signed", log::field("algorithm", rsp::algorithm_name(req.algorithm)),
             log::field("certificate_id", hex_id(key->certificate_id)), log::field("message_bytes", req.payload.size()));
    rsp::RspMessage out = reply_to(req, rsp::flag::RESPONSE);
    out.payload = std::move(*sig);
    // Garbled before handle() encodes the message, so the reply keeps its structure and the
    // signature its length.
    if (garbage_ == Garbage::Signature) randomize(out.payload);
    return out;
}

// Callers must have checked that challenges_ is set, as it is dereferenced here. The challenge
// travels as the payload of a reply flagged ERROR.
rsp::RspMessage RequestHandler::pow_required(const rsp::RspMessage& req, Clock::time_point now) {
    auto challenge = challenges_->issue(now);
    if (!challenge) return error_reply(req, RspStatus::Internal, "no random challenge available");
    rsp::RspMessage out = reply_to(req, rsp::flag::RESPONSE | rsp::flag::ERROR);
    out.payload = rsp::encode_pow_challenge(challenges_->difficulty(), *challenge);
    return out;
}

rsp::RspMessage RequestHandler::certificate(const rsp::RspMessage& req, Clock::time_point now) {
    std::string host;
    if (req.flags & rsp::flag::POW) {
        auto answer = parse_pow_answer(req.payload);
        if (!answer) return error_reply(req, RspStatus::Malformed, "proof-of-work answer too short");
        // Without a book the answer is unpacked just for its host name and the proof is not
        // checked.
        if (challenges_) {
            auto verdict = challenges_->check(answer->challenge, answer->nonce, req.request_id, now);
            if (verdict != ChallengeBook::Verdict::Accepted) {
                // Indexed by the verdict's numeric value, so the texts must keep the order of
                // ChallengeBook::Verdict.
                static constexpr const char* reasons[] = {"accepted", "unknown or expired challenge",
                                                          "challenge already used", "too few zero bits"};
                VG_DEBUG(LOG_TARGET, "proof of work refused",
                         log::quoted("reason", reasons[static_cast<int>(verdict)]));
                // A refused answer gets a newly issued challenge, so a client whose old one
                // expired can try again.
                return pow_required(req, now);
            }
        }
        host = std::move(answer->host);
    } else {
        if (challenges_) return pow_required(req, now);
        host.assign(req.payload.begin(), req.payload.end());
    }

    // Id 0 counts as not given, so without a host name there is nothing to look up.
    if (host.empty() && req.certificate_id == 0)
        return error_reply(req, RspStatus::Malformed, "certificate query needs a host name or a certificate id");
    // A host name takes precedence, with the id passed along to by_host(); the id alone decides
    // when the name is empty.
    const SignerKey* key = host.empty() ? keys_->by_id(req.certificate_id) : keys_->by_host(host, req.certificate_id);
    if (!key) {
        VG_DEBUG(LOG_TARGET, "certificate query matched nothing", log::quoted("host", printable(host)),
                 log::field("certificate_id", hex_id(req.certificate_id)));
        return error_reply(req, RspStatus::UnknownCert, "no certificate for this name or id");
    }
    VG_DEBUG(LOG_TARGET, "certificate query answered", log::quoted("host", printable(host)),
             log::field("certificate_id", hex_id(key->certificate_id)));
    rsp::RspMessage out = reply_to(req, rsp::flag::RESPONSE | rsp::flag::CERT);
    // reply_to() echoed the requested id, which may be 0 in a lookup by name; the reply must carry
    // the id of the certificate found.
    out.certificate_id = key->certificate_id;
    out.payload = key->chain_payload;
    return out;
}

}  // namespace vellumgate::signer
