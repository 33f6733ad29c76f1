/*
 * Decides when a buffered request head is complete and takes it apart, then compares credentials.
 * The reader calls the scan after each read; once that reports completion, the head without its
 * blank line goes to the parser. The Authorization value found there is what the comparison
 * expects as its received side. Nothing is kept between calls.
 */
#include "app/http_head.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace vellumgate {
namespace {

constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::string_view LINE_END = "\r\n";

// Folds A-Z only, so the result does not depend on the locale and bytes above 127 must match
// exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

HeadScan scan_request_head(std::string_view buffered) {
    if (buffered.size() >= HEAD_END.size()) {
        // Searches from the start each time, so an end mark split between two reads is still
        // found. It comes before the size check: a buffer above the limit is accepted if it
        // contains the mark.
        if (auto end = buffered.find(HEAD_END); end != std::string_view::npos) {
            return {HeadScan::Outcome::Complete, end};
        }
    }
    if (buffered.size() > MAX_REQUEST_HEAD) return {HeadScan::Outcome::TooLarge, 0};
    return {HeadScan::Outcome::NeedMore, 0};
}

RequestHead parse_request_head(std::string_view head) {
    RequestHead out;
    std::size_t line_end = head.find(LINE_END);
    // Without a CR LF, line_end is npos and substr takes the whole head as the request line.
    std::string_view request_line = head.substr(0, line_end);
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);

    std::size_t space = request_line.find(' ');
    out.method = ascii_upper(request_line.substr(0, space));
    if (space != std::string_view::npos) {
        std::string_view target = request_line.substr(space + 1);
        // Cuts off the protocol version, then the query: "get /metrics?x=1 HTTP/1.1" gives method
        // "GET" and path "/metrics".
        target = target.substr(0, target.find(' '));
        out.path = std::string(target.substr(0, target.find('?')));
    }

    bool more = line_end != std::string_view::npos;
    while (more) {
        std::size_t end = rest.find(LINE_END);
        std::string_view line = rest.substr(0, end);
        // The last line has no CR LF after it, so it is still examined before the loop ends.
        more = end != std::string_view::npos;
        if (more) rest.remove_prefix(end + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (equals_ignore_ascii_case(trim_white_space(line.substr(0, colon)), "authorization")) {
            out.authorization = std::string(trim_white_space(line.substr(colon + 1)));
            // The first match decides; later Authorization lines are not looked at.
            break;
        }
    }
    return out;
}

bool auth_matches(std::string_view expected, const std::optional<std::string>& received) {
    // The length check also keeps the index below within both strings.
    if (!received || received->size() != expected.size()) return false;
    unsigned difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Any differing bit stays set in the sum, so it is zero only if all bytes agree.
        difference |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>((*received)[i]);
    }
    return difference == 0;
}

}  // namespace vellumgate
