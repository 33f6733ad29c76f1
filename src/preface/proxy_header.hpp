// The PROXY protocol header (versions 1 and 2) a front balancer puts before
// a connection's first byte, and the headers the proxy sends to upstreams.
// Pure code over bytes: no I/O, no Asio, so the fuzz target builds it alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumgate {

// Largest header accepted from a client. Version 1 lines are at most 107
// bytes; a version 2 header (16 bytes and its announced length) longer than
// this is refused rather than buffered.
inline constexpr std::size_t PROXY_HEADER_MAX = 4096;
inline constexpr std::size_t PROXY_V1_MAX = 107;

// The 12 bytes every version 2 header starts with.
inline constexpr std::array<std::uint8_t, 12> PROXY_V2_SIGNATURE{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                                 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Version 2 TLV types and SSL sub-types used here.
inline constexpr std::uint8_t PP2_TYPE_AUTHORITY = 0x02;
inline constexpr std::uint8_t PP2_TYPE_SSL = 0x20;
inline constexpr std::uint8_t PP2_SUBTYPE_SSL_VERSION = 0x21;
inline constexpr std::uint8_t PP2_SUBTYPE_SSL_CIPHER = 0x23;
inline constexpr std::uint8_t PP2_CLIENT_SSL = 0x01;
inline constexpr std::uint8_t PP2_CLIENT_CERT_CONN = 0x02;
inline constexpr std::uint8_t PP2_CLIENT_CERT_SESS = 0x04;
inline constexpr std::uint8_t PP2_SUBTYPE_SSL_CN = 0x22;
// This proxy's own TLV types, from the range left to applications: the
// client's leaf certificate (DER), its SHA-256 digest (32 bytes), and a
// one-byte flag (1) saying the leaf was left out because the header would
// have grown past what its 16-bit length can announce.
inline constexpr std::uint8_t PP2_TYPE_CLIENT_CERT_DER = 0xE0;
inline constexpr std::uint8_t PP2_TYPE_CLIENT_CERT_SHA256 = 0xE1;
inline constexpr std::uint8_t PP2_TYPE_CLIENT_CERT_OMITTED = 0xE2;
// The most a version 2 header can carry after its first 16 bytes.
inline constexpr std::size_t PROXY_V2_MAX_BODY = 0xFFFF;

// One TCP endpoint: 4 (IPv4) or 16 (IPv6) address bytes, network order.
struct ProxyEndpoint {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // IPv4 uses the first 4
    std::uint16_t port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

struct ProxyAddresses {
    ProxyEndpoint source;
    ProxyEndpoint destination;
    bool operator==(const ProxyAddresses&) const = default;
};

struct ProxyHeaderParse {
    enum class Kind {
        NeedMore,  // a valid beginning: read more
        Done,      // a complete header of `consumed` bytes
        Invalid,   // not a valid header: `reason` says why
    };
    Kind kind = Kind::NeedMore;
    std::size_t consumed = 0;
    // Done: the client's addresses; none for a version 2 LOCAL command, an
    // UNSPEC family or "PROXY UNKNOWN" (the real peer stays the peer).
    std::optional<ProxyAddresses> addresses;
    std::string reason;

    static ProxyHeaderParse need_more() { return {}; }
    static ProxyHeaderParse invalid(std::string why) { return {Kind::Invalid, 0, std::nullopt, std::move(why)}; }
    static ProxyHeaderParse done(std::size_t n, std::optional<ProxyAddresses> a) {
        return {Kind::Done, n, a, {}};
    }
};

// Looks at everything read so far. Every length is checked against what is
// there; nothing beyond `bytes` is read.
ProxyHeaderParse parse_proxy_header(std::span<const std::uint8_t> bytes);

// One TLV of a version 2 header (or a sub-TLV of its SSL TLV).
struct ProxyTlv {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> value;
};

// The TLVs of one complete version 2 PROXY header (of any length up to what
// the format allows), in order; none when `header` is not exactly one such
// header with well-formed TLVs. For upstreams and tests reading what the
// proxy sends.
std::optional<std::vector<ProxyTlv>> proxy_v2_tlvs(std::span<const std::uint8_t> header);
// The TLVs filling `bytes` exactly (an SSL TLV's value after its 5 bytes
// of client flags and verify result); none when they do not.
std::optional<std::vector<ProxyTlv>> parse_proxy_tlvs(std::span<const std::uint8_t> bytes);

// What the client's certificate tells the upstream (terminate routes that
// ask for one).
struct ProxyV2ClientCert {
    bool presented_on_connection = false;  // PP2_CLIENT_CERT_CONN
    bool presented_in_session = false;     // PP2_CLIENT_CERT_SESS
    std::uint32_t verify = 1;              // 0: presented and verified
    std::optional<std::string> common_name;
    // The leaf and its SHA-256 digest, sent in this proxy's own TLVs when
    // both are given.
    std::vector<std::uint8_t> leaf_der;
    std::optional<std::array<std::uint8_t, 32>> leaf_sha256;
};

// What a version 2 header towards an upstream carries besides addresses.
struct ProxyV2Extras {
    std::optional<std::string> authority;    // the SNI
    std::optional<std::string> ssl_version;  // terminate routes: e.g. "TLSv1.3"
    std::optional<std::string> ssl_cipher;   // terminate routes: e.g. "TLS_AES_128_GCM_SHA256"
};

// "PROXY TCP4 ...\r\n" / "PROXY TCP6 ...\r\n"; "PROXY UNKNOWN\r\n" when the
// two endpoints are of different families.
std::string build_proxy_v1(const ProxyAddresses& addresses);

// A version 2 PROXY command over TCP (UNSPEC when the families differ) with
// an AUTHORITY TLV and an SSL TLV (client flag SSL, verify 1: no client
// certificate) when given; with a client certificate, its flags, verify
// result and common name in the SSL TLV, and the leaf with its digest in
// their own TLVs (the leaf left out, with PP2_TYPE_CLIENT_CERT_OMITTED,
// when it would not fit).
std::vector<std::uint8_t> build_proxy_v2(const ProxyAddresses& addresses, const ProxyV2Extras& extras,
                                         const std::optional<ProxyV2ClientCert>& client_cert = std::nullopt);

}  // namespace vellumgate
