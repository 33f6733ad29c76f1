// Differential fuzzing of the resumed ClientHello scan against the stateless
// one: the input is cut into pieces (the first byte of each piece gives the
// next piece's length), the resumed scanner is fed the growing buffer after
// each piece, and after every piece both scans must return the same result.
// bytes_needed() must be a true lower bound: no fewer bytes change a NeedMore;
// bytes_to_whole_message() one for a parsed hello.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sni/client_hello.hpp"

using vellumgate::ClientHelloScanner;
using vellumgate::HelloScan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The cut pattern comes from the first byte; the rest is the stream.
    const std::uint8_t pattern = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    ClientHelloScanner scanner;
    std::vector<std::uint8_t> buffer;
    std::size_t pos = 0;
    std::size_t step = 0;
    std::size_t need = 0;  // bytes_needed() after the last NeedMore
    std::size_t need_from = 0;
    std::size_t whole = 0;  // bytes_to_whole_message() likewise: no parsed hello sooner
    std::size_t whole_from = 0;
    while (pos < stream.size()) {
        const std::size_t piece = 1 + ((pattern >> (step++ % 8)) & 1 ? stream[pos] % 17 : 0);
        const std::size_t end = pos + piece < stream.size() ? pos + piece : stream.size();
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(pos),
                      stream.begin() + static_cast<std::ptrdiff_t>(end));
        pos = end;
        const HelloScan resumed = scanner.feed(buffer);
        const HelloScan oracle = vellumgate::scan_client_hello(buffer);
        if (!(resumed == oracle)) std::abort();
        if (resumed.kind != HelloScan::Kind::NeedMore) {
            // A decision needs at least the bytes the scanner asked for.
            if (need != 0 && buffer.size() < need_from + need) std::abort();
            if (resumed.kind == HelloScan::Kind::ServerName && whole != 0 && buffer.size() < whole_from + whole)
                std::abort();
            return 0;
        }
        if (whole == 0 || buffer.size() >= whole_from + whole) {
            whole = scanner.bytes_to_whole_message(buffer.size());
            whole_from = buffer.size();
            if (whole == 0) std::abort();
        }
        if (need != 0 && buffer.size() < need_from + need) continue;  // bound not reached yet: nothing changed
        need = scanner.bytes_needed(buffer.size());
        need_from = buffer.size();
        if (need == 0) std::abort();
    }
    return 0;
}
