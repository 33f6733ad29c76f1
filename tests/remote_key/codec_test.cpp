// The RSP codec against the protocol's own examples, byte for byte.
#include "remote_key/codec.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/rsp_peer.hpp"

namespace vellumgate::rsp {
namespace {

using testing::bytes_of;
using testing::from_hex;

std::string err_text(const RspCodecError& e) { return to_string(e); }

// Fixes the wire layout: version, flags, algorithm and a reserved byte, two 8-byte ids, two 2-byte
// lengths, then token and payload, with numbers in big-endian order. The header takes 24 bytes, so
// this message with its 3-byte payload is 27 bytes long.
TEST(RspCodec, EncodesTheSignatureRequestExample) {
    auto r = encode_request(0x00, 1, 0x0102030405060708, 0, {}, bytes_of("abc"));
    ASSERT_TRUE(std::holds_alternative<Bytes>(r));
    EXPECT_EQ(std::get<Bytes>(r), from_hex("01 00 01 00  01 02 03 04 05 06 07 08  00 00 00 00 00 00 00 00"
                                           "00 00  00 03  61 62 63"));
}

// Both lengths travel in 16 bits, so 65535 is the largest that fits. When both fields are too long
// the token is reported: token 65536 with payload 70000 gives 65536.
TEST(RspCodec, EncodeChecksTheTokenBeforeThePayload) {
    struct Case {
        std::size_t token, payload;
        std::optional<std::size_t> too_long;  // FieldTooLong length, or success
    };
    const Case cases[] = {
        {65535, 0, std::nullopt}, {0, 65535, std::nullopt}, {65536, 0, 65536},
        {65536, 70000, 65536},    {0, 65536, 65536},        {65535, 65537, 65537},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "token " << c.token << " payload " << c.payload);
        auto r = encode_request(0x04, 0, 1, 2, Bytes(c.token, 't'), Bytes(c.payload, 'p'));
        if (!c.too_long) {
            ASSERT_TRUE(std::holds_alternative<Bytes>(r));
            // The size is enough here, as the byte layout is pinned by the example above.
            EXPECT_EQ(std::get<Bytes>(r).size(), HEADER_LEN + c.token + c.payload);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<RspCodecError>(r));
        const auto& e = std::get<RspCodecError>(r);
        ASSERT_TRUE(std::holds_alternative<FieldTooLong>(e));
        EXPECT_EQ(std::get<FieldTooLong>(e).len, *c.too_long);
        EXPECT_EQ(err_text(e), "variable field too long: " + std::to_string(*c.too_long) + " bytes");
    }
}

// Covers the length and version checks. The two lengths in the header must account for the
// datagram exactly, so both missing and surplus bytes are errors.
TEST(RspCodec, DecodesDatagramsAndRejectsMalformedOnes) {
    struct Case {
        const char* name;
        Bytes datagram;
        const char* error;  // display text, or null when it decodes
        const char* debug;  // debug form of the error
        Bytes token, payload;
    };
    // Exactly 24 bytes, the shortest datagram that decodes. The variants below each change one
    // thing in it, so a failure points at that one field.
    const Bytes header_only = from_hex("01 05 09 00 0000000000000001 0000000000000002 0000 0000");
    Bytes reserved = header_only;
    // Offset 3 is the reserved byte; a nonzero value there must not stop the message from
    // decoding.
    reserved[3] = 0xFF;
    Bytes v2 = header_only;
    v2[0] = 2;
    Bytes too_short = header_only;
    too_short.pop_back();
    // In the T=2 P=4 row the header implies 24 + 2 + 4 = 30 bytes, but only 24 + 2 + 2 = 28 are
    // there.
    const Case cases[] = {
        {"23 bytes", too_short, "datagram too short: 23 bytes", "TooShort(23)", {}, {}},
        {"empty", {}, "datagram too short: 0 bytes", "TooShort(0)", {}, {}},
        {"version 2", v2, "unsupported RSP version 2", "BadVersion(2)", {}, {}},
        {"T=2 P=4 in 28 bytes",
         from_hex("01 01 00 00 0000000000000001 0000000000000000 0002 0004 aabb ccdd"),
         "length mismatch: header implies 30 bytes, got 28", "LengthMismatch { expected: 30, actual: 28 }", {}, {}},
        {"longer than declared", from_hex("01 01 00 00 0000000000000001 0000000000000000 0000 0001 aabb"),
         "length mismatch: header implies 25 bytes, got 26", "LengthMismatch { expected: 25, actual: 26 }", {}, {}},
        {"header only", header_only, nullptr, nullptr, {}, {}},
        {"reserved byte set", reserved, nullptr, nullptr, {}, {}},
        {"token and payload",
         from_hex("01 05 09 00 0000000000000001 0000000000000002 0002 0003 aabb 616263"), nullptr, nullptr,
         from_hex("aabb"), bytes_of("abc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_message(c.datagram);
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<RspCodecError>(r));
            EXPECT_EQ(to_string(std::get<RspCodecError>(r)), c.error);
            EXPECT_EQ(debug_string(std::get<RspCodecError>(r)), c.debug);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<RspMessage>(r));
        const auto& m = std::get<RspMessage>(r);
        // These values are the same for each row that decodes, so a new valid row must also use
        // flags 05, algorithm 9 and ids 1 and 2.
        EXPECT_EQ(m.version, 1);
        EXPECT_EQ(m.flags, 0x05);
        EXPECT_EQ(m.algorithm, 9);
        EXPECT_EQ(m.request_id, 1u);
        EXPECT_EQ(m.certificate_id, 2u);
        EXPECT_EQ(m.token, c.token);
        EXPECT_EQ(m.payload, c.payload);
    }
}

// The two ids have no repeated bytes, so swapped ids or a wrong byte order would show. If either
// step returned an error, std::get would throw and fail the test.
TEST(RspCodec, MessagesRoundTrip) {
    RspMessage m;
    m.flags = flag::RESPONSE | flag::CERT;
    m.algorithm = 3;
    m.request_id = 0xFEDCBA9876543210;
    m.certificate_id = 0x0123456789ABCDEF;
    m.token = bytes_of("token");
    m.payload = Bytes(1000, 0x5A);
    auto bytes = std::get<Bytes>(encode_message(m));
    auto back = std::get<RspMessage>(decode_message(bytes));
    EXPECT_EQ(back.flags, m.flags);
    EXPECT_EQ(back.algorithm, m.algorithm);
    EXPECT_EQ(back.request_id, m.request_id);
    EXPECT_EQ(back.certificate_id, m.certificate_id);
    EXPECT_EQ(back.token, m.token);
    EXPECT_EQ(back.payload, m.payload);
}

// An error payload is a 2-byte status followed by text. With fewer than two bytes there is no
// status to read, and the result is UNKNOWN_ERROR with empty text; an unknown status still keeps
// its text.
TEST(RspCodec, ErrorPayloads) {
    struct Case {
        Bytes payload;
        const char* status;
        // A std::string because the POW_REQUIRED row contains a zero byte, at which a C string
        // would end.
        std::string text;
    };
    // In the UTF-8 rows, e0 80 80 gives three replacement characters, since 80 can't follow e0 and
    // each byte is then invalid alone. f0 9f 98 is a correct start cut short, so it gives just
    // one, and the "!" after it survives.
    const Case cases[] = {
        {from_hex("00 03 62 61 64"), "UNAUTHORIZED", "bad"},
        {from_hex("00 09"), "UNKNOWN_ERROR", ""},
        {from_hex("00"), "UNKNOWN_ERROR", ""},
        {{}, "UNKNOWN_ERROR", ""},
        {from_hex("00 07 10 00"), "POW_REQUIRED", std::string("\x10\0", 2)},
        {from_hex("00 00 61"), "UNKNOWN_ERROR", "a"},
        {from_hex("ff ff 61"), "UNKNOWN_ERROR", "a"},
        // Invalid UTF-8: each maximal invalid subpart is one U+FFFD.
        {from_hex("00 01 61 ff 62"), "UNKNOWN_CERT", "a\xEF\xBF\xBD" "b"},
        {from_hex("00 02 e0 80 80"), "BAD_ALGORITHM", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {from_hex("00 04 f0 9f 98 21"), "MALFORMED", "\xEF\xBF\xBD!"},
        {from_hex("00 05 ed a0 80"), "INTERNAL", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {from_hex("00 06 c3 a9 f0 9f 98 80"), "BAD_VERSION", "\xC3\xA9\xF0\x9F\x98\x80"},
        {from_hex("00 03 e2 82"), "UNAUTHORIZED", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto e = decode_error_payload(c.payload);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.text, c.text);
    }
    EXPECT_EQ(encode_error_payload(3, "bad"), from_hex("00 03 62 61 64"));
}

// The code is the index into each array. Codes 0 and 8 lie just outside the known statuses and
// share one name, while an unknown algorithm keeps its number in the name, as in Unknown(10).
TEST(RspCodec, StatusAndAlgorithmNames) {
    const char* statuses[] = {"UNKNOWN_ERROR", "UNKNOWN_CERT", "BAD_ALGORITHM", "UNAUTHORIZED", "MALFORMED",
                              "INTERNAL",      "BAD_VERSION",  "POW_REQUIRED",  "UNKNOWN_ERROR"};
    for (std::uint16_t code = 0; code <= 8; ++code) EXPECT_EQ(status_name(code), statuses[code]);
    EXPECT_EQ(status_name(65535), "UNKNOWN_ERROR");
    const char* algorithms[] = {"Unknown(0)",     "EcdsaP256Sha256", "EcdsaP384Sha384", "Ed25519",
                                "RsaPkcs1Sha256", "RsaPkcs1Sha384",  "RsaPkcs1Sha512",  "RsaPssSha256",
                                "RsaPssSha384",   "RsaPssSha512",    "Unknown(10)"};
    for (std::uint8_t code = 0; code <= 10; ++code) EXPECT_EQ(algorithm_name(code), algorithms[code]);
}

// A chain is a 1-byte count, then a 2-byte length and the bytes for each certificate. Running out
// of bytes is "too short" with the actual size; bytes left over are a length mismatch.
TEST(RspCodec, ChainPayloads) {
    struct Case {
        Bytes payload;
        std::optional<std::vector<Bytes>> chain;  // or the error below
        const char* error;
    };
    // "01 0003 aabb" needs 6 bytes and has 5, so it is too short. "01 0001 aabb" is complete after
    // 4 and has one left over. A count of zero is refused even when nothing follows, which is why
    // that error reads "implies 1 bytes, got 1". A certificate of length zero is accepted.
    const Case cases[] = {
        {from_hex("01 0003 aabbcc"), std::vector<Bytes>{from_hex("aabbcc")}, nullptr},
        {from_hex("02 0001 aa 0000"), std::vector<Bytes>{from_hex("aa"), {}}, nullptr},
        {from_hex("01 0003 aabb"), std::nullopt, "datagram too short: 5 bytes"},
        {from_hex("01 0001 aabb"), std::nullopt, "length mismatch: header implies 4 bytes, got 5"},
        {from_hex("00"), std::nullopt, "length mismatch: header implies 1 bytes, got 1"},
        {from_hex("00 0001 aa"), std::nullopt, "length mismatch: header implies 1 bytes, got 4"},
        {{}, std::nullopt, "datagram too short: 0 bytes"},
        {from_hex("02 0001 aa"), std::nullopt, "datagram too short: 4 bytes"},
        {from_hex("01 00"), std::nullopt, "datagram too short: 2 bytes"},
        {from_hex("01 ffff aa"), std::nullopt, "datagram too short: 4 bytes"},
    };
    for (const auto& c : cases) {
        auto r = decode_chain_payload(c.payload);
        if (c.chain) {
            ASSERT_TRUE(std::holds_alternative<std::vector<Bytes>>(r));
            EXPECT_EQ(std::get<std::vector<Bytes>>(r), *c.chain);
            // Encoding the decoded chain must give back the same bytes, which ties the encoder to
            // the same layout.
            EXPECT_EQ(std::get<Bytes>(encode_chain_payload(*c.chain)), c.payload);
        } else {
            ASSERT_TRUE(std::holds_alternative<RspCodecError>(r));
            EXPECT_EQ(to_string(std::get<RspCodecError>(r)), c.error);
        }
    }
}

// The challenge arrives as an error payload with status 7, followed by a difficulty byte, a length
// byte and the challenge. A different status or a challenge shorter than its length byte gives
// nothing: "00 07 10 05 01 02" promises five bytes and has two.
TEST(RspCodec, PowChallenges) {
    struct Case {
        Bytes payload;
        std::optional<std::uint8_t> difficulty;  // nothing when not well formed
        Bytes challenge;
    };
    const Case cases[] = {
        {from_hex("00 07 10 00"), 16, {}},
        {from_hex("00 07 10 05 01 02"), std::nullopt, {}},
        {from_hex("00 07 08 02 aa bb"), 8, from_hex("aabb")},
        {from_hex("00 07 08 02 aa bb cc dd"), 8, from_hex("aabb")},  // trailing bytes ignored
        {from_hex("00 07 10"), std::nullopt, {}},
        {from_hex("00 03 10 00"), std::nullopt, {}},
        {{}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto r = decode_pow_challenge(c.payload);
        // Stops here on a mismatch, so the dereferences below only happen when both sides hold a
        // value.
        ASSERT_EQ(r.has_value(), c.difficulty.has_value());
        if (!r) continue;
        EXPECT_EQ(r->difficulty, *c.difficulty);
        EXPECT_EQ(r->challenge, c.challenge);
    }
    EXPECT_EQ(encode_pow_challenge(8, from_hex("aabb")), from_hex("00 07 08 02 aa bb"));
    // The answer is a length byte, the challenge, an 8-byte big-endian number and the host name,
    // which runs to the end without a length of its own: 1 + 2 + 8 + 9 = 20 bytes.
    EXPECT_EQ(encode_pow_answer(from_hex("aabb"), 0x0102030405060708, "h.example"),
              from_hex("02 aabb 0102030405060708 682e6578616d706c65"));
    // With an empty challenge and host name, the length byte and the number remain, 9 bytes in
    // all.
    EXPECT_EQ(encode_pow_answer({}, 0, ""), from_hex("00 0000000000000000"));
}

}  // namespace
}  // namespace vellumgate::rsp
