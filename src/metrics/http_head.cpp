/*
 * Cuts an HTTP request head out of buffered bytes and reduces it to a method, a path and an
 * Authorization value. scan_request_head looks for the blank line; the text before it is what
 * parse_request_head splits, and auth_matches then compares the value found with the expected one.
 * Decoding and trimming share decode_one, which reads one UTF-8 sequence at a time. No state is
 * kept between calls, so each scan starts again from the first buffered byte.
 */
#include "metrics/http_head.hpp"

#include <cstdint>

namespace vellumgate {
namespace {

constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// On failure valid_prefix is at least 1, so a caller that skips that many bytes moves forward on
// every turn.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;  // 0: invalid; then `valid_prefix` bytes looked right
    std::size_t valid_prefix = 1;
};

// Decodes the UTF-8 sequence at the start of `s` (non-empty). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
CodePoint decode_one(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, 1};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t value;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
        // surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 0, 1};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // Input ended inside the sequence: the i bytes seen so far count as one invalid unit.
        if (i >= s.size()) return {0, 0, i};
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return {0, 0, i};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need + 1, need + 1};
}

// The Unicode White_Space set, wider than the space and tab of HTTP.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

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
        // The terminator is sought before the size is judged, so a complete head is reported
        // whatever the buffer's length. The offset returned is where the terminator starts; what
        // follows the head begins four bytes later.
        if (auto end = buffered.find(HEAD_END); end != std::string_view::npos) {
            return {HeadScan::Outcome::Complete, end};
        }
    }
    if (buffered.size() > MAX_REQUEST_HEAD) return {HeadScan::Outcome::TooLarge, 0};
    return {HeadScan::Outcome::NeedMore, 0};
}

// Each invalid unit becomes one U+FFFD: E2 82 41 gives one replacement for the first two bytes,
// then "A". The result can outgrow the reserved size, as one bad byte turns into three.
std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        CodePoint cp = decode_one(bytes);
        if (cp.length) {
            out.append(bytes.substr(0, cp.length));
            bytes.remove_prefix(cp.length);
        } else {
            out.append(REPLACEMENT);
            bytes.remove_prefix(cp.valid_prefix);
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        CodePoint cp = decode_one(text);
        if (!cp.length || !is_white_space(cp.value)) break;
        text.remove_prefix(cp.length);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last code point.
        std::size_t start = text.size() - 1;
        std::size_t steps = 0;
        // Three steps suffice, since a UTF-8 sequence has at most four bytes.
        while (start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
            ++steps;
        }
        CodePoint cp = decode_one(text.substr(start));
        // The decoded sequence must end exactly at the end of the text. With a space followed by a
        // stray 0x80, decoding gives length 1 for two bytes, so trimming stops there.
        if (!cp.length || start + cp.length != text.size() || !is_white_space(cp.value)) break;
        text.remove_suffix(cp.length);
    }
    return text;
}

// "get /metrics?x=1 HTTP/1.1" gives method "GET" and path "/metrics". Without a space the whole
// line is the method and the path keeps its initial value.
RequestHead parse_request_head(std::string_view head) {
    RequestHead out;
    std::size_t line_end = head.find(LINE_END);
    std::string_view request_line = head.substr(0, line_end);
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);

    std::size_t space = request_line.find(' ');
    out.method = ascii_upper(request_line.substr(0, space));
    if (space != std::string_view::npos) {
        std::string_view target = request_line.substr(space + 1);
        target = target.substr(0, target.find(' '));
        out.path = std::string(target.substr(0, target.find('?')));
    }

    bool more = line_end != std::string_view::npos;
    while (more) {
        std::size_t end = rest.find(LINE_END);
        std::string_view line = rest.substr(0, end);
        // Updated before the continue below, so a line without a colon still ends the loop when it
        // is the last.
        more = end != std::string_view::npos;
        if (more) rest.remove_prefix(end + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (equals_ignore_ascii_case(trim_white_space(line.substr(0, colon)), "authorization")) {
            out.authorization = std::string(trim_white_space(line.substr(colon + 1)));
            // The first Authorization line wins; later ones are not read.
            break;
        }
    }
    return out;
}

// A missing value never matches, even when the expected one is empty.
bool auth_matches(std::string_view expected, const std::optional<std::string>& received) {
    if (!received || received->size() != expected.size()) return false;
    unsigned difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Differences are gathered over the full length instead of returning at the first, so the
        // loop's length does not depend on where the values differ.
        difference |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>((*received)[i]);
    }
    return difference == 0;
}

}  // namespace vellumgate
