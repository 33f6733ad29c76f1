// Fuzzes the ClientHello scan and the ALPN reader: no input may read out of
// bounds, and every result must be self-consistent.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/utf8.hpp"
#include "sni/client_hello.hpp"

using vellumgate::HelloScan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const HelloScan scan = vellumgate::scan_client_hello(input);

    if (scan.kind != HelloScan::Kind::ServerName && scan.server_name) std::abort();
    if (scan.server_name) {
        const std::string& name = *scan.server_name;
        if (name.empty()) std::abort();
        for (char c : name) {
            if (c >= 'A' && c <= 'Z') std::abort();
        }
        if (!vellumgate::is_valid_utf8(name)) std::abort();
    }
    if (size < 5 && scan.kind != HelloScan::Kind::NeedMore) std::abort();

    // Offered protocols come only from a whole handshake message, each a
    // 1..255 byte name.
    const std::vector<std::string> alpn = vellumgate::offered_alpn(input);
    if (!alpn.empty() && scan.kind == HelloScan::Kind::NeedMore) std::abort();
    for (const std::string& p : alpn) {
        if (p.empty() || p.size() > 255) std::abort();
    }

    // A decision never changes when more bytes arrive behind it.
    if (scan.kind != HelloScan::Kind::NeedMore) {
        std::vector<std::uint8_t> longer(input.begin(), input.end());
        longer.insert(longer.end(), {22, 3, 1, 0, 1, 0xff});
        if (!(vellumgate::scan_client_hello(longer) == scan)) std::abort();
    }
    return 0;
}
