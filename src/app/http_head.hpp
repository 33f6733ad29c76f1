// Pure parsing of a metrics request head: finding its end in the bytes read
// so far, decoding it, and pulling out the method, path and Authorization
// value. No I/O here; the endpoint does the reading.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellumgate {

// Largest buffered request that may still lack the end of its head.
inline constexpr std::size_t MAX_REQUEST_HEAD = 8192;

// Where the buffered bytes stand:
//
//   request line CR LF (header line CR LF)* CR LF | ignored (body, next request)
//   ^------------- head -------------^
//
// Complete: `head_length` bytes of head precede the first CR LF CR LF.
// TooLarge: no CR LF CR LF in more than MAX_REQUEST_HEAD bytes.
struct HeadScan {
    enum class Outcome { NeedMore, Complete, TooLarge };
    Outcome outcome = Outcome::NeedMore;
    std::size_t head_length = 0;
};

HeadScan scan_request_head(std::string_view buffered);

struct RequestHead {
    std::string method;  // first piece of the request line, ASCII upper case
    std::string path;    // second piece up to its first '?', or empty
    std::optional<std::string> authorization;  // the first Authorization value, trimmed
};

// Splits a decoded head (without its final CR LF CR LF) into lines at CR LF.
RequestHead parse_request_head(std::string_view head);

// True only when `received` is present and byte for byte equal to
// `expected`. Equal lengths are compared in full without an early exit, so the
// time taken does not depend on where the first difference lies.
bool auth_matches(std::string_view expected, const std::optional<std::string>& received);

}  // namespace vellumgate
