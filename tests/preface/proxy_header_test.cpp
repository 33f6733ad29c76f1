// The PROXY protocol header parser and builders, against headers written out
// by hand from the protocol's description.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "preface/proxy_header.hpp"

namespace vellumgate {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = ProxyHeaderParse::Kind;

// The view carries its own length, so NUL bytes inside a std::string argument survive. A plain
// literal is measured up to its first NUL instead, which is why the "v1 NUL inside" case below
// passes a std::string with an explicit length of 33.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The explicit count of 12 is needed because the fifth byte is NUL: without it the string would
// end after the first four bytes.
const std::string SIG("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: signature, version/command, family/transport, length, body.
Bytes v2(std::uint8_t ver_cmd, std::uint8_t fam, const Bytes& body, std::optional<std::size_t> length = {}) {
    Bytes out = bytes(SIG);
    out.push_back(ver_cmd);
    out.push_back(fam);
    // An explicit length lets the header announce something other than what follows, such as 4081
    // in front of a 12-byte body. Without one, the announced length always matches the body.
    const std::size_t n = length.value_or(body.size());
    // High byte first: a length of 4081 (0x0FF1) becomes 0x0F, 0xF1.
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// 192.0.2.1:56324 -> 198.51.100.2:443
const Bytes INET_BODY{192, 0, 2, 1, 198, 51, 100, 2, 0xDC, 0x04, 0x01, 0xBB};

// Writes only the first four address bytes and the port. The v6 flag and the remaining address
// bytes keep whatever a default-constructed endpoint holds.
ProxyEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    ProxyEndpoint ep;
    ep.address[0] = a, ep.address[1] = b, ep.address[2] = c, ep.address[3] = d;
    ep.port = port;
    return ep;
}

// The same addresses as INET_BODY in parsed form: 0xDC04 is 56324 and 0x01BB is 443. A change to
// one has to be made to the other, since the v2 cases compare them.
const ProxyAddresses EXAMPLE{v4(192, 0, 2, 1, 56324), v4(198, 51, 100, 2, 443)};

// Each case is parsed twice over: once whole, for the result and the number of bytes consumed, and
// then cut short at every length below that number, where the parser must ask for more rather than
// reject or finish early.
TEST(ProxyHeader, ValidHeaders) {
    ProxyAddresses six;
    six.source.v6 = six.destination.v6 = true;
    six.source.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    six.destination.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    six.source.port = 1;
    six.destination.port = 65535;
    // Sized up front: g++ 12 at -O2 with ThreadSanitizer misreads growing a
    // 16-byte vector by insert as an out-of-bounds copy (-Warray-bounds).
    Bytes six_body(36);
    // The IPv6 block is 16 bytes of source, 16 of destination and two 2-byte ports, 36 in all.
    // With the 16 bytes in front, that gives the 52 expected below.
    std::copy(six.source.address.begin(), six.source.address.end(), six_body.begin());
    std::copy(six.destination.address.begin(), six.destination.address.end(), six_body.begin() + 16);
    // Ports 1 and 65535, high byte first, matching the endpoints above.
    const std::uint8_t ports[] = {0, 1, 0xFF, 0xFF};
    std::copy(std::begin(ports), std::end(ports), six_body.begin() + 32);
    Bytes with_tlvs = INET_BODY;
    // Two TLVs of type, 2-byte length and value: 3 + 3 bytes for "a.b", and 3 for one with an
    // empty value, which is legal. Together they are the 9 extra bytes in the expected count.
    with_tlvs.insert(with_tlvs.end(), {0x02, 0, 3, 'a', '.', 'b', 0x04, 0, 0});

    struct Case {
        const char* label;
        Bytes input;
        std::size_t consumed;
        std::optional<ProxyAddresses> addresses;
    };
    const Bytes v1_tcp4 = bytes("PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n");
    // An absent address means the header was accepted but names no peer. LOCAL gives that result
    // even with an address block present, yet the block still counts as consumed (16 + 12 = 28),
    // because the application data starts behind it. In the ClientHello case the three bytes
    // behind the header must stay out of the count.
    const Case cases[] = {
        {"v1 TCP4", v1_tcp4, v1_tcp4.size(), EXAMPLE},
        {"v1 TCP6", bytes("PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\n"), 44, six},
        {"v1 UNKNOWN", bytes("PROXY UNKNOWN\r\n"), 15, std::nullopt},
        {"v1 UNKNOWN with addresses", bytes("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n"), 35, std::nullopt},
        {"v1, ClientHello bytes behind", [&] { Bytes b = v1_tcp4; b.insert(b.end(), {0x16, 3, 1}); return b; }(),
         v1_tcp4.size(), EXAMPLE},
        {"v2 PROXY INET", v2(0x21, 0x11, INET_BODY), 28, EXAMPLE},
        {"v2 PROXY INET6", v2(0x21, 0x21, six_body), 52, six},
        {"v2 PROXY INET with TLVs", v2(0x21, 0x11, with_tlvs), 28 + 9, EXAMPLE},
        {"v2 LOCAL keeps the real peer", v2(0x20, 0x00, {}), 16, std::nullopt},
        {"v2 LOCAL with an address block", v2(0x20, 0x11, INET_BODY), 28, std::nullopt},
        {"v2 PROXY UNSPEC", v2(0x21, 0x00, {}), 16, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ProxyHeaderParse p = parse_proxy_header(c.input);
        // A failed parse ends the whole test here, as the remaining fields would mean nothing.
        ASSERT_EQ(p.kind, Kind::Done) << p.reason;
        EXPECT_EQ(p.consumed, c.consumed);
        EXPECT_EQ(p.addresses, c.addresses);
        // Every proper prefix of the header needs more.
        for (std::size_t n = 0; n < c.consumed; ++n) {
            // The loop stops at the consumed count, not at the input size, because a longer prefix
            // of the ClientHello case already holds a complete header. Length 0 is included: empty
            // input needs more.
            EXPECT_EQ(parse_proxy_header(std::span(c.input).first(n)).kind, Kind::NeedMore) << n;
        }
    }
}

TEST(ProxyHeader, MalformedHeaders) {
    // This TLV announces 9 bytes of value but only one follows.
    Bytes bad_tlv = INET_BODY;
    bad_tlv.insert(bad_tlv.end(), {0x02, 0, 9, 'a'});
    // Two of the three bytes a TLV needs before its value.
    Bytes short_tlv = INET_BODY;
    short_tlv.insert(short_tlv.end(), {0x02, 0});
    struct Case {
        const char* label;
        Bytes input;
    };
    // Several of these inputs are incomplete as well as wrong, and must be refused at once instead
    // of waiting for more bytes. The 114 bytes without CRLF are past the v1 limit. A v2 length of
    // 4081 makes 4097 with the 16 bytes in front, one over the limit, though only 12 body bytes
    // are there. The truncated address blocks announce their short length truthfully, so no later
    // byte could complete them. The 216 zero bytes under UNIX leave the family itself as the
    // reason for refusal.
    const Case cases[] = {
        {"TLS ClientHello, no header", {0x16, 3, 1, 0, 0x50, 1}},
        {"HTTP request", bytes("GET / HTTP/1.1\r\n")},
        {"lowercase proxy", bytes("proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 unknown protocol", bytes("PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 too few fields", bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n")},
        {"v1 too many fields", bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n")},
        {"v1 double space", bytes("PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 trailing space", bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n")},
        {"v1 bad IPv4", bytes("PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n")},
        {"v1 IPv6 under TCP4", bytes("PROXY TCP4 ::1 ::2 1 2\r\n")},
        {"v1 IPv4 under TCP6", bytes("PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 port too large", bytes("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n")},
        {"v1 port leading zero", bytes("PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n")},
        {"v1 port sign", bytes("PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n")},
        {"v1 LF only", bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n")},
        {"v1 CR without LF", bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX")},
        {"v1 NUL inside", bytes(std::string("PROXY TCP4 1.2.3.4\0 5.6.7.8 1 2\r\n", 33))},
        {"v1 longer than 107 bytes", bytes("PROXY UNKNOWN " + std::string(100, 'x'))},
        {"v1 CRLF after 107 bytes", bytes("PROXY UNKNOWN " + std::string(93, 'x') + "\r\n")},
        {"v2 bad signature", [] { Bytes b = v2(0x21, 0x11, INET_BODY); b[7] = 'X'; return b; }()},
        {"v2 version 1", v2(0x11, 0x11, INET_BODY)},
        {"v2 version 3", v2(0x31, 0x11, INET_BODY)},
        {"v2 unknown command", v2(0x22, 0x11, INET_BODY)},
        {"v2 unknown family", v2(0x21, 0x41, INET_BODY)},
        {"v2 unknown transport", v2(0x21, 0x13, INET_BODY)},
        {"v2 UDP", v2(0x21, 0x12, INET_BODY)},
        {"v2 UNIX", v2(0x21, 0x31, Bytes(216, 0))},
        {"v2 INET address block truncated", v2(0x21, 0x11, Bytes(INET_BODY.begin(), INET_BODY.end() - 1))},
        {"v2 INET6 address block truncated", v2(0x21, 0x21, Bytes(35, 0))},
        {"v2 TLV overruns", v2(0x21, 0x11, bad_tlv)},
        {"v2 truncated TLV header", v2(0x21, 0x11, short_tlv)},
        {"v2 longer than 4096 bytes", v2(0x21, 0x11, INET_BODY, 4081)},
        {"v2 maximum length announced", v2(0x21, 0x11, {}, 0xFFFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ProxyHeaderParse p = parse_proxy_header(c.input);
        EXPECT_EQ(p.kind, Kind::Invalid);
        // Every refusal has to explain itself and must not leak half-parsed addresses.
        EXPECT_FALSE(p.reason.empty());
        EXPECT_FALSE(p.addresses);
    }
}

// What the proxy sends upstream, byte for byte.
TEST(ProxyHeader, BuiltHeaders) {
    EXPECT_EQ(build_proxy_v1(EXAMPLE), "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n");
    ProxyAddresses mixed = EXAMPLE;
    // A v1 line names a single family for both ends, so a pair with one IPv4 and one IPv6 end
    // falls back to UNKNOWN without addresses.
    mixed.destination.v6 = true;
    EXPECT_EQ(build_proxy_v1(mixed), "PROXY UNKNOWN\r\n");

    // The SSL TLV nests others: its length is 5 for the flags byte and the 4-byte verify field, 3
    // + 7 for the version and 3 + 6 for the cipher, 24 in total. With no client certificate the
    // flags are 0x01 and verify is 1. The order of the TLVs matters, as the comparison is on raw
    // bytes.
    Bytes expected = v2(0x21, 0x11, [] {
        Bytes body = INET_BODY;
        body.insert(body.end(), {0x02, 0, 5, 'a', '.', 't', 'e', 's'});
        body.insert(body.end(), {0x20, 0, 5 + 3 + 7 + 3 + 6, 0x01, 0, 0, 0, 1});
        body.insert(body.end(), {0x21, 0, 7, 'T', 'L', 'S', 'v', '1', '.', '3'});
        body.insert(body.end(), {0x23, 0, 6, 'C', 'I', 'P', 'H', 'E', 'R'});
        return body;
    }());
    EXPECT_EQ(build_proxy_v2(EXAMPLE, {"a.tes", "TLSv1.3", "CIPHER"}), expected);
    // With nothing to report, no TLV is written at all, not even an empty SSL one.
    EXPECT_EQ(build_proxy_v2(EXAMPLE, {}), v2(0x21, 0x11, INET_BODY));
}

// A client certificate: its flags, verify field and CN in the SSL TLV, the
// leaf and its digest in their own TLVs, read back by proxy_v2_tlvs; a leaf
// that would push the header past its 16-bit length is left out whole, and
// the header says so.
TEST(ProxyHeader, ClientCertificateTlvs) {
    // leaf_bytes has two meanings: 700 is a size, while 0 and 1 are offsets from the largest leaf
    // that still fits.
    struct Case {
        const char* label;
        std::size_t leaf_bytes;
        bool leaf_sent;
    };
    const Case cases[] = {{"small leaf", 700, true}, {"largest that fits", 0, true}, {"one byte too many", 1, false}};
    std::array<std::uint8_t, 32> digest{};
    digest.fill(0xAB);
    // Everything but the leaf TLV's value: the address block, the authority
    // and SSL TLVs, the digest TLV and the leaf TLV's own 3 bytes.
    const auto fixed = [&] {
        // The leaf is empty here, so what is measured includes its type and length bytes but no
        // value.
        ProxyV2ClientCert cc{true, true, 0, "alice", {}, digest};
        const auto header = build_proxy_v2(EXAMPLE, {"a.tes", "TLSv1.3", "CIPHER"}, cc);
        // Drops the 16 bytes before the body, which the length field does not count.
        return header.size() - 16;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // With offset 0 the body comes to exactly PROXY_V2_MAX_BODY; with offset 1 it would be one
        // byte more and the leaf has to go.
        const std::size_t size = c.leaf_bytes == 700 ? 700 : PROXY_V2_MAX_BODY - fixed + c.leaf_bytes;
        ProxyV2ClientCert cc{true, true, 0, "alice", Bytes(size, 0x30), digest};
        const Bytes header = build_proxy_v2(EXAMPLE, {"a.tes", "TLSv1.3", "CIPHER"}, cc);
        ASSERT_LE(header.size(), 16 + PROXY_V2_MAX_BODY);
        const auto tlvs = proxy_v2_tlvs(header);
        ASSERT_TRUE(tlvs);
        std::map<std::uint8_t, Bytes> by_type;
        // If a type occurred twice, the later value would win.
        for (const ProxyTlv& t : *tlvs) by_type[t.type] = t.value;
        // Indexing inserts an empty value for a missing type, so a lost SSL TLV shows up in the
        // size check below. The reference stays valid through later insertions, as std::map does
        // not move its elements.
        const Bytes& ssl = by_type[PP2_TYPE_SSL];
        ASSERT_GE(ssl.size(), 5u);
        EXPECT_EQ(Bytes(ssl.begin(), ssl.begin() + 5),
                  (Bytes{PP2_CLIENT_SSL | PP2_CLIENT_CERT_CONN | PP2_CLIENT_CERT_SESS, 0, 0, 0, 0}));
        // The nested list starts behind the flags byte and the 4-byte verify field.
        const auto subs = parse_proxy_tlvs(std::span(ssl).subspan(5));
        ASSERT_TRUE(subs);
        bool cn = false;
        for (const ProxyTlv& t : *subs) cn = cn || (t.type == PP2_SUBTYPE_SSL_CN && t.value == Bytes{'a', 'l', 'i', 'c', 'e'});
        EXPECT_TRUE(cn);
        EXPECT_EQ(by_type[PP2_TYPE_CLIENT_CERT_SHA256], Bytes(digest.begin(), digest.end()));
        // Ask with contains before indexing this type, since indexing would create the entry and
        // make the answer true.
        EXPECT_EQ(by_type.contains(PP2_TYPE_CLIENT_CERT_DER), c.leaf_sent);
        if (c.leaf_sent) {
            EXPECT_EQ(by_type[PP2_TYPE_CLIENT_CERT_DER].size(), size);
        }
        // Exactly one of the leaf and the omission marker is present, so a receiver can tell a
        // dropped leaf from a sent one.
        EXPECT_EQ(by_type.contains(PP2_TYPE_CLIENT_CERT_OMITTED), !c.leaf_sent);
    }
    // Not one TLV list: a length past the end.
    Bytes broken = build_proxy_v2(EXAMPLE, {"a.tes", "TLSv1.3", "CIPHER"});
    broken.back() = 0;
    // The length field is left as built, so the vector is now one byte longer than its header
    // announces.
    broken.push_back(0);
    EXPECT_FALSE(proxy_v2_tlvs(broken));
}

}  // namespace
}  // namespace vellumgate
