// Fuzzes the PROXY protocol header parser: no input may read out of bounds,
// every result must be self-consistent, and a header the proxy builds must
// parse back to the addresses it was built from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "preface/proxy_header.hpp"

using vellumgate::ProxyHeaderParse;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const ProxyHeaderParse parsed = vellumgate::parse_proxy_header(input);

    switch (parsed.kind) {
        case ProxyHeaderParse::Kind::NeedMore:
            check(size < vellumgate::PROXY_HEADER_MAX);
            break;
        case ProxyHeaderParse::Kind::Done:
            check(parsed.consumed > 0 && parsed.consumed <= size && parsed.consumed <= vellumgate::PROXY_HEADER_MAX);
            check(parsed.reason.empty());
            // The header alone decides the same way; what follows it is not read.
            {
                const ProxyHeaderParse alone = vellumgate::parse_proxy_header(input.first(parsed.consumed));
                check(alone.kind == ProxyHeaderParse::Kind::Done && alone.consumed == parsed.consumed &&
                      alone.addresses == parsed.addresses);
            }
            break;
        case ProxyHeaderParse::Kind::Invalid:
            check(!parsed.reason.empty() && parsed.consumed == 0 && !parsed.addresses);
            break;
    }
    // A decision never changes when more bytes arrive behind it.
    if (parsed.kind != ProxyHeaderParse::Kind::NeedMore) {
        std::vector<std::uint8_t> longer(input.begin(), input.end());
        longer.insert(longer.end(), {'\r', '\n', 0x16, 3, 1});
        const ProxyHeaderParse again = vellumgate::parse_proxy_header(longer);
        check(again.kind == parsed.kind && again.consumed == parsed.consumed && again.addresses == parsed.addresses);
    }

    // Build from the first 40 bytes as addresses and parse back.
    if (size >= 40) {
        vellumgate::ProxyAddresses a;
        a.source.v6 = a.destination.v6 = (data[0] & 1) != 0;
        std::memcpy(a.source.address.data(), data + 1, a.source.v6 ? 16 : 4);
        std::memcpy(a.destination.address.data(), data + 17, a.destination.v6 ? 16 : 4);
        a.source.port = static_cast<std::uint16_t>(data[33] << 8 | data[34]);
        a.destination.port = static_cast<std::uint16_t>(data[35] << 8 | data[36]);
        const std::string v1 = vellumgate::build_proxy_v1(a);
        const auto p1 = vellumgate::parse_proxy_header({reinterpret_cast<const std::uint8_t*>(v1.data()), v1.size()});
        check(p1.kind == ProxyHeaderParse::Kind::Done && p1.consumed == v1.size() && p1.addresses == a);
        const std::string authority(reinterpret_cast<const char*>(data + 37), size - 37 > 300 ? 300 : size - 37);
        const auto v2 = vellumgate::build_proxy_v2(a, {authority, "TLSv1.3", "TLS_AES_128_GCM_SHA256"});
        const auto p2 = vellumgate::parse_proxy_header(v2);
        check(p2.kind == ProxyHeaderParse::Kind::Done && p2.consumed == v2.size() && p2.addresses == a);
    }
    return 0;
}
