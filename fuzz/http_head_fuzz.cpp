// Request-head scanning and parsing for the metrics endpoint: arbitrary
// bytes, fed whole and in the endpoint's 512-byte reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "app/http_head.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool is_valid_utf8(std::string_view s) {
    // Decoding valid text changes nothing.
    return vellumgate::utf8_lossy(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vellumgate::HeadScan;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The endpoint's loop: append up to 512 bytes, scan from the start.
    std::string buffer;
    HeadScan scan;
    for (std::size_t at = 0; at < input.size() && scan.outcome == HeadScan::Outcome::NeedMore; at += 512) {
        buffer.append(input.substr(at, 512));
        scan = vellumgate::scan_request_head(buffer);
    }
    check(buffer.size() <= vellumgate::MAX_REQUEST_HEAD + 512);
    if (scan.outcome == HeadScan::Outcome::TooLarge) {
        check(buffer.size() > vellumgate::MAX_REQUEST_HEAD && buffer.find("\r\n\r\n") == std::string::npos);
        return 0;
    }
    if (scan.outcome == HeadScan::Outcome::NeedMore) {
        check(buffer.find("\r\n\r\n") == std::string::npos);
    }
    // Parse whatever head there is, complete or not, to reach every branch.
    const std::string_view raw = scan.outcome == HeadScan::Outcome::Complete
                                     ? std::string_view(buffer).substr(0, scan.head_length)
                                     : std::string_view(buffer);
    check(scan.outcome != HeadScan::Outcome::Complete || buffer.compare(scan.head_length, 4, "\r\n\r\n") == 0);

    const std::string head = vellumgate::utf8_lossy(raw);
    check(is_valid_utf8(head));
    const vellumgate::RequestHead request = vellumgate::parse_request_head(head);
    for (char c : request.method) check(!(c >= 'a' && c <= 'z'));
    check(request.path.find('?') == std::string::npos);
    check(request.method.find(' ') == std::string::npos && request.path.find(' ') == std::string::npos);
    if (request.authorization) {
        check(head.find(*request.authorization) != std::string::npos);
        check(vellumgate::trim_white_space(*request.authorization) == *request.authorization);
        check(vellumgate::auth_matches(*request.authorization, request.authorization));
        check(!vellumgate::auth_matches(*request.authorization + "x", request.authorization));
    }
    // Trimming never grows or produces invalid text from valid text.
    const std::string_view trimmed = vellumgate::trim_white_space(head);
    check(trimmed.size() <= head.size() && is_valid_utf8(trimmed));
    return 0;
}
