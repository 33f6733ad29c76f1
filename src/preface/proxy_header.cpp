/*
 * Reads and writes PROXY protocol headers in the text form (version 1) and the binary form
 * (version 2). parse_proxy_header picks the parser by the first byte; each parser works on the
 * whole buffer so far and answers need_more, invalid or done, so a caller appends bytes and calls
 * again from the start. The builders go the other way, from addresses and TLS details to bytes.
 * proxy_v2_tlvs and parse_proxy_tlvs take apart headers like those build_proxy_v2 makes. Nothing
 * is kept between calls.
 */
#include "preface/proxy_header.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vellumgate {
namespace {

constexpr std::string_view V1_PREFIX = "PROXY ";

// A decimal port: 1 to 5 digits, no leading zero (except "0"), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // At most five digits also keeps value within 99999, far from overflowing 32 bits.
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<ProxyEndpoint> parse_v1_endpoint(bool v6, std::string_view address, std::string_view port_text) {
    ProxyEndpoint ep;
    ep.v6 = v6;
    const std::string text(address);  // inet_pton wants a terminated string
    // 45 characters is the longest text form of an IPv6 address.
    if (text.size() > 45) return std::nullopt;
    // For IPv4 only the first four bytes are written; the other twelve stay zero, which the
    // defaulted comparison of endpoints relies on.
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), ep.address.data()) != 1) return std::nullopt;
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    ep.port = *port;
    return ep;
}

ProxyHeaderParse parse_v1(std::span<const std::uint8_t> bytes) {
    // The view stops at 107 bytes, so payload behind a short header is never mistaken for an
    // overlong line.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), PROXY_V1_MAX));
    // Compares only as much as has arrived: "PRO" passes and waits for more, "PRX" is refused at
    // once.
    const std::size_t prefix = std::min(text.size(), V1_PREFIX.size());
    if (text.substr(0, prefix) != V1_PREFIX.substr(0, prefix)) return ProxyHeaderParse::invalid("not a PROXY header");

    // The line ends at the first CR, which must be followed by LF; nothing
    // before it may be a control character.
    std::size_t cr = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            cr = i;
            break;
        }
        if (c < 0x20 || c > 0x7e) return ProxyHeaderParse::invalid("v1 header holds a control or non-ASCII byte");
    }
    if (cr == std::string_view::npos) {
        // The window is full and holds no CR, so more bytes could not complete a valid line.
        if (text.size() >= PROXY_V1_MAX) return ProxyHeaderParse::invalid("v1 header longer than 107 bytes");
        return ProxyHeaderParse::need_more();
    }
    if (cr + 1 >= text.size()) {
        if (cr + 1 >= PROXY_V1_MAX) return ProxyHeaderParse::invalid("v1 header longer than 107 bytes");
        return ProxyHeaderParse::need_more();
    }
    if (text[cr + 1] != '\n') return ProxyHeaderParse::invalid("v1 header: CR not followed by LF");
    if (cr < V1_PREFIX.size()) return ProxyHeaderParse::invalid("v1 header: truncated line");
    const std::size_t consumed = cr + 2;

    // Fields separated by single spaces.
    std::vector<std::string_view> fields;
    std::string_view line = text.substr(V1_PREFIX.size(), cr - V1_PREFIX.size());
    // The size test comes first so that line[7] exists. The space test keeps a longer word such as
    // "UNKNOWNX" from matching; whatever follows the space is ignored.
    if (line.starts_with("UNKNOWN") && (line.size() == 7 || line[7] == ' ')) {
        return ProxyHeaderParse::done(consumed, std::nullopt);
    }
    while (true) {
        const std::size_t space = line.find(' ');
        // Two spaces in a row yield an empty field, which is refused below.
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    if (fields.size() != 5) return ProxyHeaderParse::invalid("v1 header: expected 5 fields after PROXY");
    for (auto f : fields) {
        if (f.empty()) return ProxyHeaderParse::invalid("v1 header: empty field");
    }
    bool v6;
    if (fields[0] == "TCP4") v6 = false;
    else if (fields[0] == "TCP6") v6 = true;
    else return ProxyHeaderParse::invalid("v1 header: unknown protocol");
    // On the wire both addresses come before both ports: fields 1 and 3 are the source, 2 and 4
    // the destination.
    auto source = parse_v1_endpoint(v6, fields[1], fields[3]);
    auto destination = parse_v1_endpoint(v6, fields[2], fields[4]);
    if (!source || !destination) return ProxyHeaderParse::invalid("v1 header: bad address or port");
    return ProxyHeaderParse::done(consumed, ProxyAddresses{*source, *destination});
}

// Big-endian: bytes 01 2C give 300. The caller must have checked that two bytes are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The fixed part is 16 bytes: 12 of signature, one of version and command, one of family and
// transport, two of length. The length counts only what follows these 16.
ProxyHeaderParse parse_v2(std::span<const std::uint8_t> bytes) {
    // A short buffer is compared as far as it goes, so a wrong byte is refused before all 16 have
    // arrived.
    const std::size_t have = std::min(bytes.size(), PROXY_V2_SIGNATURE.size());
    if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(have), PROXY_V2_SIGNATURE.begin()))
        return ProxyHeaderParse::invalid("not a PROXY header");
    if (bytes.size() < 16) return ProxyHeaderParse::need_more();

    const std::uint8_t version = bytes[12] >> 4;
    // High nibble version, low nibble command: 0x21 is version 2, PROXY; 0x20 is version 2, LOCAL.
    const std::uint8_t command = bytes[12] & 0x0F;
    if (version != 2) return ProxyHeaderParse::invalid("v2 header: unknown version");
    if (command > 1) return ProxyHeaderParse::invalid("v2 header: unknown command");
    const std::uint8_t family = bytes[13] >> 4;
    const std::uint8_t transport = bytes[13] & 0x0F;
    if (family > 3 || transport > 2) return ProxyHeaderParse::invalid("v2 header: unknown family or transport");
    const std::size_t length = be16(&bytes[14]);
    const std::size_t total = 16 + length;
    // Tested before waiting for the body, so an oversized header is refused on its announced
    // length without buffering it.
    if (total > PROXY_HEADER_MAX) return ProxyHeaderParse::invalid("v2 header longer than 4096 bytes");
    if (bytes.size() < total) return ProxyHeaderParse::need_more();
    const std::uint8_t* body = bytes.data() + 16;

    // The address block, then TLVs that must fill the rest exactly.
    std::size_t address_length = 0;
    std::optional<ProxyAddresses> addresses;
    // Family 0 (UNSPEC) passes both branches below: no addresses are set, address_length stays 0,
    // and everything after the fixed part is walked as TLVs.
    if (command == 1) {
        if (family == 1 || family == 2) {
            if (transport != 1) return ProxyHeaderParse::invalid("v2 header: only TCP (STREAM) is accepted");
            const bool v6 = family == 2;
            const std::size_t n = v6 ? 16 : 4;
            // Two addresses and two 2-byte ports: 12 bytes for IPv4, 36 for IPv6.
            address_length = 2 * n + 4;
            if (length < address_length) return ProxyHeaderParse::invalid("v2 header: address block truncated");
            ProxyAddresses a;
            a.source.v6 = a.destination.v6 = v6;
            std::memcpy(a.source.address.data(), body, n);
            std::memcpy(a.destination.address.data(), body + n, n);
            a.source.port = be16(body + 2 * n);
            a.destination.port = be16(body + 2 * n + 2);
            addresses = a;
        } else if (family == 3) {
            return ProxyHeaderParse::invalid("v2 header: UNIX addresses are not accepted");
        }
    } else {
        // LOCAL (the balancer's own health check): whatever follows is
        // ignored, and the connection keeps its real peer.
        return ProxyHeaderParse::done(total, std::nullopt);
    }
    std::size_t at = address_length;
    // at never passes length, so the subtractions below cannot wrap. With 10 bytes left, a TLV may
    // announce at most 7, since 3 go to its type and length. Values are skipped; only their
    // framing is checked.
    while (at < length) {
        if (length - at < 3) return ProxyHeaderParse::invalid("v2 header: truncated TLV");
        const std::size_t tlv_length = be16(body + at + 1);
        if (length - at - 3 < tlv_length) return ProxyHeaderParse::invalid("v2 header: TLV overruns the header");
        at += 3 + tlv_length;
    }
    return ProxyHeaderParse::done(total, addresses);
}

// Writes the low 16 bits, high byte first; v must be at most 65535 for the length to be true.
void put16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put_tlv(std::vector<std::uint8_t>& out, std::uint8_t type, std::span<const std::uint8_t> value) {
    out.push_back(type);
    put16(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

// The span borrows the string's bytes, so the string must outlive its use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_address(const ProxyEndpoint& ep) {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(ep.v6 ? AF_INET6 : AF_INET, ep.address.data(), buffer, sizeof buffer);
    return buffer;
}

}  // namespace

// Empty input gives an empty list, not nullopt; nullopt means the framing is broken. Values are
// copied, so the result does not depend on the input's lifetime.
std::optional<std::vector<ProxyTlv>> parse_proxy_tlvs(std::span<const std::uint8_t> bytes) {
    std::vector<ProxyTlv> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 3) return std::nullopt;
        const std::size_t n = be16(bytes.data() + at + 1);
        if (bytes.size() - at - 3 < n) return std::nullopt;
        out.push_back({bytes[at], {bytes.begin() + static_cast<std::ptrdiff_t>(at + 3),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(at + 3 + n)}});
        at += 3 + n;
    }
    return out;
}

std::optional<std::vector<ProxyTlv>> proxy_v2_tlvs(std::span<const std::uint8_t> header) {
    if (header.size() < 16 || !std::equal(PROXY_V2_SIGNATURE.begin(), PROXY_V2_SIGNATURE.end(), header.begin()))
        return std::nullopt;
    if (header[12] != 0x21) return std::nullopt;  // version 2, PROXY
    const std::size_t length = be16(&header[14]);
    // Bytes beyond the header are refused too. PROXY_HEADER_MAX does not apply here, as the
    // headers built below may be longer than what is accepted from a client.
    if (header.size() != 16 + length) return std::nullopt;
    std::size_t address_length = 0;
    // Family and transport together: IPv4 over TCP, IPv6 over TCP, or UNSPEC without an address
    // block.
    switch (header[13]) {
        case 0x11: address_length = 12; break;
        case 0x21: address_length = 36; break;
        case 0x00: address_length = 0; break;
        default: return std::nullopt;
    }
    if (length < address_length) return std::nullopt;
    return parse_proxy_tlvs(header.subspan(16 + address_length));
}

ProxyHeaderParse parse_proxy_header(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return ProxyHeaderParse::need_more();
    // The two forms differ in their first byte, so one byte is enough to choose.
    if (bytes[0] == 'P') return parse_v1(bytes);
    if (bytes[0] == PROXY_V2_SIGNATURE[0]) return parse_v2(bytes);
    return ProxyHeaderParse::invalid("not a PROXY header");
}

std::string build_proxy_v1(const ProxyAddresses& a) {
    if (a.source.v6 != a.destination.v6) return "PROXY UNKNOWN\r\n";
    return std::string("PROXY ") + (a.source.v6 ? "TCP6 " : "TCP4 ") + text_address(a.source) + " " +
           text_address(a.destination) + " " + std::to_string(a.source.port) + " " +
           std::to_string(a.destination.port) + "\r\n";
}

// The body is collected apart from the fixed part because its length has to be written before it.
// Both branches on the address family must push exactly one family byte, or the length would land
// in the wrong place.
std::vector<std::uint8_t> build_proxy_v2(const ProxyAddresses& a, const ProxyV2Extras& extras,
                                         const std::optional<ProxyV2ClientCert>& client_cert) {
    std::vector<std::uint8_t> out(PROXY_V2_SIGNATURE.begin(), PROXY_V2_SIGNATURE.end());
    out.push_back(0x21);  // version 2, PROXY
    std::vector<std::uint8_t> body;
    if (a.source.v6 == a.destination.v6) {
        const std::size_t n = a.source.v6 ? 16 : 4;
        out.push_back(a.source.v6 ? 0x21 : 0x11);  // INET6 / INET, STREAM
        body.insert(body.end(), a.source.address.begin(), a.source.address.begin() + static_cast<std::ptrdiff_t>(n));
        body.insert(body.end(), a.destination.address.begin(),
                    a.destination.address.begin() + static_cast<std::ptrdiff_t>(n));
        put16(body, a.source.port);
        put16(body, a.destination.port);
    } else {
        out.push_back(0x00);  // UNSPEC: the receiver keeps the connection's own addresses
    }
    if (extras.authority) put_tlv(body, PP2_TYPE_AUTHORITY, bytes_of(*extras.authority));
    // The client certificate's flags, verify result and common name travel inside the SSL TLV, so
    // they are sent only when a TLS version or cipher is given. The digest and leaf below do not
    // depend on it.
    if (extras.ssl_version || extras.ssl_cipher) {
        std::vector<std::uint8_t> ssl{PP2_CLIENT_SSL, 0, 0, 0, 1};  // client flags; verify: no client certificate
        if (const auto& cc = client_cert) {
            if (cc->presented_on_connection) ssl[0] |= PP2_CLIENT_CERT_CONN;
            if (cc->presented_in_session) ssl[0] |= PP2_CLIENT_CERT_SESS;
            // Overwrites the default verify value, high byte first: 1 becomes 00 00 00 01, and 0
            // means verified.
            for (int i = 0; i < 4; ++i) ssl[1 + i] = static_cast<std::uint8_t>(cc->verify >> (24 - 8 * i));
        }
        if (extras.ssl_version) put_tlv(ssl, PP2_SUBTYPE_SSL_VERSION, bytes_of(*extras.ssl_version));
        if (client_cert && client_cert->common_name) {
            const std::string& cn = *client_cert->common_name;
            // A name over 1024 bytes is cut by bytes, which may split a UTF-8 character. The
            // temporary string lives until put_tlv returns, so the borrowed span stays valid.
            put_tlv(ssl, PP2_SUBTYPE_SSL_CN, bytes_of(cn.size() > 1024 ? cn.substr(0, 1024) : cn));
        }
        if (extras.ssl_cipher) put_tlv(ssl, PP2_SUBTYPE_SSL_CIPHER, bytes_of(*extras.ssl_cipher));
        // The sub-TLVs must all be in ssl by now, since its size becomes this TLV's length.
        put_tlv(body, PP2_TYPE_SSL, ssl);
    }
    if (client_cert && client_cert->leaf_sha256) {
        const ProxyV2ClientCert& cc = *client_cert;
        // The digest goes in before the size check, so the upstream gets it even when the leaf is
        // left out.
        put_tlv(body, PP2_TYPE_CLIENT_CERT_SHA256, *cc.leaf_sha256);
        // Whole or not at all: a leaf that does not fit is left out, and
        // the upstream told so.
        if (body.size() + 3 + cc.leaf_der.size() <= PROXY_V2_MAX_BODY) {
            put_tlv(body, PP2_TYPE_CLIENT_CERT_DER, cc.leaf_der);
        } else {
            const std::uint8_t omitted[] = {1};
            put_tlv(body, PP2_TYPE_CLIENT_CERT_OMITTED, omitted);
        }
    }
    put16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace vellumgate
