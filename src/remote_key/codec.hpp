// RSP, the signer datagram protocol: encoding requests and decoding replies
// and their payloads. No I/O here. Every length is checked before use.
//
//   offset width field
//   0      1     version (1)
//   1      1     flags (RESPONSE 0x01, ERROR 0x02, CERT 0x04, POW 0x08)
//   2      1     algorithm (RspAlgorithm code; 0 in certificate queries)
//   3      1     reserved (0)
//   4      8     request_id (big-endian)
//   12     8     certificate_id (big-endian)
//   20     2     token length T
//   22     2     payload length P
//   24     T     token
//   24+T   P     payload
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellumgate::rsp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::size_t HEADER_LEN = 24;
inline constexpr std::size_t MAX_FIELD_LEN = 65535;

namespace flag {
inline constexpr std::uint8_t RESPONSE = 0x01;
inline constexpr std::uint8_t ERROR = 0x02;
inline constexpr std::uint8_t CERT = 0x04;
inline constexpr std::uint8_t POW = 0x08;
}  // namespace flag

enum class RspAlgorithm : std::uint8_t {
    EcdsaP256Sha256 = 1,
    EcdsaP384Sha384 = 2,
    Ed25519 = 3,
    RsaPkcs1Sha256 = 4,
    RsaPkcs1Sha384 = 5,
    RsaPkcs1Sha512 = 6,
    RsaPssSha256 = 7,
    RsaPssSha384 = 8,
    RsaPssSha512 = 9,
};
// "EcdsaP256Sha256" ...; "Unknown(<code>)" for codes outside 1-9.
std::string algorithm_name(std::uint8_t code);

enum class RspStatus : std::uint16_t {
    UnknownCert = 1,
    BadAlgorithm = 2,
    Unauthorized = 3,
    Malformed = 4,
    Internal = 5,
    BadVersion = 6,
    PowRequired = 7,
};
// "UNKNOWN_CERT" ... "POW_REQUIRED"; "UNKNOWN_ERROR" for any other code.
std::string_view status_name(std::uint16_t code);

struct TooShort {
    std::size_t len;
};
struct BadVersion {
    std::uint8_t version;
};
struct LengthMismatch {
    std::size_t expected;
    std::size_t actual;
};
struct FieldTooLong {
    std::size_t len;
};
using RspCodecError = std::variant<TooShort, BadVersion, LengthMismatch, FieldTooLong>;

// "datagram too short: 23 bytes" ...
std::string to_string(const RspCodecError& e);
// "LengthMismatch { expected: 30, actual: 28 }" ...
std::string debug_string(const RspCodecError& e);

struct RspMessage {
    std::uint8_t version = VERSION;
    std::uint8_t flags = 0;
    std::uint8_t algorithm = 0;
    std::uint64_t request_id = 0;
    std::uint64_t certificate_id = 0;
    Bytes token;
    Bytes payload;
};

template <class T>
using CodecResult = std::variant<T, RspCodecError>;

// The token is checked before the payload (FieldTooLong carries its length).
CodecResult<Bytes> encode_request(std::uint8_t flags, std::uint8_t algorithm, std::uint64_t request_id,
                                  std::uint64_t certificate_id, ByteView token, ByteView payload);
// Also used by signers to decode requests: the layout is the same.
CodecResult<RspMessage> decode_message(ByteView datagram);
// Encodes any message (signers use it for replies).
CodecResult<Bytes> encode_message(const RspMessage& m);

struct ErrorPayload {
    std::string status;  // status name
    std::uint16_t code;
    std::string text;    // invalid UTF-8 replaced by U+FFFD
};
ErrorPayload decode_error_payload(ByteView payload);
Bytes encode_error_payload(std::uint16_t status, std::string_view text);

struct PowChallenge {
    std::uint8_t difficulty;
    Bytes challenge;
};
std::optional<PowChallenge> decode_pow_challenge(ByteView payload);
Bytes encode_pow_challenge(std::uint8_t difficulty, ByteView challenge);

// challenge length (1) || challenge || nonce (8, BE) || host name
Bytes encode_pow_answer(ByteView challenge, std::uint64_t nonce, std::string_view host);

// count N (1..255), then N x (length (2, BE) || DER)
CodecResult<std::vector<Bytes>> decode_chain_payload(ByteView payload);
// Fails with FieldTooLong for more than 255 certificates or one over 65535 bytes.
CodecResult<Bytes> encode_chain_payload(const std::vector<Bytes>& chain);

}  // namespace vellumgate::rsp
