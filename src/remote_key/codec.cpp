/*
 * Translates between RSP messages and their bytes, along with the payload forms carried inside
 * them. Encoders append to a byte vector through put16 and put64; decoders check the size first
 * and then read through get16 and get64, all most significant byte first. Failures come back as
 * values, a RspCodecError or an empty optional, which to_string and debug_string turn into text.
 * No function keeps state, so the calls need no particular order.
 */
#include "remote_key/codec.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace vellumgate::rsp {
namespace {

// Does no bounds check: the caller must have made sure that `at + 1` lies inside the view. The
// bytes 0x01 0x2C give 300.
std::uint16_t get16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint64_t get64(ByteView b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
    return v;
}

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Shifts run from 56 down to 0, so the highest byte goes out first, matching get64.
void put64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::string algorithm_name(std::uint8_t code) {
    static constexpr std::string_view names[] = {"EcdsaP256Sha256", "EcdsaP384Sha384", "Ed25519",
                                                 "RsaPkcs1Sha256",  "RsaPkcs1Sha384",  "RsaPkcs1Sha512",
                                                 "RsaPssSha256",    "RsaPssSha384",    "RsaPssSha512"};
    // Codes start at 1 and the table at 0: code 3 reads names[2], "Ed25519". The range check keeps
    // code 0 from wrapping the index.
    if (code >= 1 && code <= 9) return std::string(names[code - 1]);
    return fmt::format("Unknown({})", code);
}

std::string_view status_name(std::uint16_t code) {
    switch (code) {
        case 1: return "UNKNOWN_CERT";
        case 2: return "BAD_ALGORITHM";
        case 3: return "UNAUTHORIZED";
        case 4: return "MALFORMED";
        case 5: return "INTERNAL";
        case 6: return "BAD_VERSION";
        case 7: return "POW_REQUIRED";
        default: return "UNKNOWN_ERROR";
    }
}

std::string to_string(const RspCodecError& e) {
    // One overload per alternative of RspCodecError: a new alternative does not compile until it
    // is handled both here and in debug_string.
    struct V {
        std::string operator()(const TooShort& x) const { return fmt::format("datagram too short: {} bytes", x.len); }
        std::string operator()(const BadVersion& x) const { return fmt::format("unsupported RSP version {}", x.version); }
        std::string operator()(const LengthMismatch& x) const {
            return fmt::format("length mismatch: header implies {} bytes, got {}", x.expected, x.actual);
        }
        std::string operator()(const FieldTooLong& x) const {
            return fmt::format("variable field too long: {} bytes", x.len);
        }
    };
    return std::visit(V{}, e);
}

std::string debug_string(const RspCodecError& e) {
    struct V {
        std::string operator()(const TooShort& x) const { return fmt::format("TooShort({})", x.len); }
        std::string operator()(const BadVersion& x) const { return fmt::format("BadVersion({})", x.version); }
        std::string operator()(const LengthMismatch& x) const {
            return fmt::format("LengthMismatch {{ expected: {}, actual: {} }}", x.expected, x.actual);
        }
        std::string operator()(const FieldTooLong& x) const { return fmt::format("FieldTooLong({})", x.len); }
    };
    return std::visit(V{}, e);
}

CodecResult<Bytes> encode_request(std::uint8_t flags, std::uint8_t algorithm, std::uint64_t request_id,
                                  std::uint64_t certificate_id, ByteView token, ByteView payload) {
    // The header stores both lengths in 16 bits. Without these checks a 65536-byte field would be
    // written as length 0 and the datagram would contradict its own header.
    if (token.size() > MAX_FIELD_LEN) return RspCodecError{FieldTooLong{token.size()}};
    if (payload.size() > MAX_FIELD_LEN) return RspCodecError{FieldTooLong{payload.size()}};
    Bytes out;
    out.reserve(HEADER_LEN + token.size() + payload.size());
    out.push_back(VERSION);
    out.push_back(flags);
    out.push_back(algorithm);
    out.push_back(0);
    put64(out, request_id);
    put64(out, certificate_id);
    put16(out, static_cast<std::uint16_t>(token.size()));
    put16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), token.begin(), token.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

CodecResult<Bytes> encode_message(const RspMessage& m) {
    auto r = encode_request(m.flags, m.algorithm, m.request_id, m.certificate_id, m.token, m.payload);
    // encode_request has already stamped VERSION into byte 0; it is replaced here so that the
    // message's own version is sent. A size error passes through unchanged.
    if (auto* bytes = std::get_if<Bytes>(&r)) (*bytes)[0] = m.version;
    return r;
}

CodecResult<RspMessage> decode_message(ByteView d) {
    if (d.size() < HEADER_LEN) return RspCodecError{TooShort{d.size()}};
    // Tested before the lengths are read, because the offsets used below hold for this version
    // only.
    if (d[0] != VERSION) return RspCodecError{BadVersion{d[0]}};
    std::size_t t = get16(d, 20);
    std::size_t p = get16(d, 22);
    // The match must be exact, so trailing bytes are refused just like a cut datagram: T = 4 and P
    // = 2 need 30 bytes. The iterator ranges below stay in bounds because of this check.
    if (HEADER_LEN + t + p != d.size()) return RspCodecError{LengthMismatch{HEADER_LEN + t + p, d.size()}};
    RspMessage m;
    m.version = d[0];
    m.flags = d[1];
    m.algorithm = d[2];
    // Reading resumes at offset 4; the reserved byte at offset 3 is neither checked nor kept.
    m.request_id = get64(d, 4);
    m.certificate_id = get64(d, 12);
    m.token.assign(d.begin() + HEADER_LEN, d.begin() + HEADER_LEN + t);
    m.payload.assign(d.begin() + HEADER_LEN + t, d.end());
    return m;
}

ErrorPayload decode_error_payload(ByteView payload) {
    // Too short to hold a status code. The caller still gets a usable value, with code 0, so there
    // is no separate failure to handle.
    if (payload.size() < 2) return {"UNKNOWN_ERROR", 0, ""};
    std::uint16_t code = get16(payload, 0);
    return {std::string(status_name(code)), code, utf8_lossy(as_text(payload.subspan(2)))};
}

Bytes encode_error_payload(std::uint16_t status, std::string_view text) {
    Bytes out;
    put16(out, status);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::optional<PowChallenge> decode_pow_challenge(ByteView payload) {
    // The size test must come first: it covers the status read here and the difficulty and length
    // bytes at offsets 2 and 3.
    if (payload.size() < 4 || get16(payload, 0) != static_cast<std::uint16_t>(RspStatus::PowRequired)) return std::nullopt;
    std::size_t c = payload[3];
    // Only a shortfall is refused. Bytes after the challenge are ignored, unlike in
    // decode_message, which wants an exact length.
    if (payload.size() < 4 + c) return std::nullopt;
    return PowChallenge{payload[2], Bytes(payload.begin() + 4, payload.begin() + 4 + c)};
}

Bytes encode_pow_challenge(std::uint8_t difficulty, ByteView challenge) {
    Bytes out;
    put16(out, static_cast<std::uint16_t>(RspStatus::PowRequired));
    out.push_back(difficulty);
    // The length has one byte on the wire, so a longer challenge is cut to its first 255 bytes
    // without an error.
    std::size_t c = std::min<std::size_t>(challenge.size(), 255);
    out.push_back(static_cast<std::uint8_t>(c));
    out.insert(out.end(), challenge.begin(), challenge.begin() + c);
    return out;
}

Bytes encode_pow_answer(ByteView challenge, std::uint64_t nonce, std::string_view host) {
    std::size_t c = std::min<std::size_t>(challenge.size(), 255);
    Bytes out;
    // The 9 is one length byte plus the eight-byte nonce. The host name needs no length of its own
    // because it runs to the end.
    out.reserve(9 + c + host.size());
    out.push_back(static_cast<std::uint8_t>(c));
    out.insert(out.end(), challenge.begin(), challenge.begin() + c);
    put64(out, nonce);
    out.insert(out.end(), host.begin(), host.end());
    return out;
}

CodecResult<std::vector<Bytes>> decode_chain_payload(ByteView payload) {
    if (payload.empty()) return RspCodecError{TooShort{0}};
    std::size_t n = payload[0];
    if (n == 0) return RspCodecError{LengthMismatch{1, payload.size()}};
    std::vector<Bytes> chain;
    chain.reserve(n);
    std::size_t p = 1;
    for (std::size_t i = 0; i < n; ++i) {
        // `p` stands at the next length prefix. The two prefix bytes are checked before get16
        // reads them, then the body before it is copied, so a count larger than the real number of
        // certificates ends in TooShort.
        if (p + 2 > payload.size()) return RspCodecError{TooShort{payload.size()}};
        std::size_t len = get16(payload, p);
        if (p + 2 + len > payload.size()) return RspCodecError{TooShort{payload.size()}};
        chain.emplace_back(payload.begin() + p + 2, payload.begin() + p + 2 + len);
        p += 2 + len;
    }
    // Bytes left after the last certificate mean that count and content disagree.
    if (p != payload.size()) return RspCodecError{LengthMismatch{p, payload.size()}};
    return chain;
}

CodecResult<Bytes> encode_chain_payload(const std::vector<Bytes>& chain) {
    // The count must fit its single byte, and zero is refused because decode_chain_payload rejects
    // it too. Here the error carries the number of certificates, not a byte length.
    if (chain.empty() || chain.size() > 255) return RspCodecError{FieldTooLong{chain.size()}};
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(chain.size()));
    for (const Bytes& cert : chain) {
        if (cert.size() > MAX_FIELD_LEN) return RspCodecError{FieldTooLong{cert.size()}};
        put16(out, static_cast<std::uint16_t>(cert.size()));
        out.insert(out.end(), cert.begin(), cert.end());
    }
    // The total is not limited here: several large certificates can exceed MAX_FIELD_LEN together,
    // and encode_request then turns the payload down.
    return out;
}

}  // namespace vellumgate::rsp
