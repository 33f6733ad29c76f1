/*
 * Validates, repairs and trims UTF-8 text by decoding one code point at a time. decode_one carries
 * all the strictness: a nonzero length means a well-formed sequence, while length 0 comes with the
 * number of bytes to treat as one invalid unit. Validation fails at the first such unit, the lossy
 * copy replaces it and goes on, and trimming stops there.
 */
#include "common/utf8.hpp"

namespace vellumgate {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;  // 0: invalid; then `valid_prefix` bytes looked right
    std::size_t valid_prefix = 1;
};

// Decodes the UTF-8 sequence at the start of `s` (non-empty).
CodePoint decode_one(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, 1};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {0, 0, 1};
    }
    // i counts the bytes accepted so far, so it doubles as valid_prefix: F0 9F 98 runs out at i =
    // 3, while E0 80 80 fails at i = 1 because 80 is below A0.
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return {0, 0, i};
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return {0, 0, i};
        // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need + 1, need + 1};
}

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const CodePoint cp = decode_one(text);
        if (!cp.length) return false;
        text.remove_prefix(cp.length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const CodePoint cp = decode_one(bytes);
        if (cp.length) {
            out.append(bytes.substr(0, cp.length));
            bytes.remove_prefix(cp.length);
        } else {
            out.append(REPLACEMENT);
            // valid_prefix is at least 1, so the loop advances on bad input too.
            bytes.remove_prefix(cp.valid_prefix);
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const CodePoint cp = decode_one(text);
        if (!cp.length || !is_white_space(cp.value)) break;
        text.remove_prefix(cp.length);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last code point.
        std::size_t start = text.size() - 1;
        // Three steps are enough, as a sequence has at most four bytes.
        for (int steps = 0; steps < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++steps) {
            --start;
        }
        const CodePoint cp = decode_one(text.substr(start));
        // The code point must end exactly where the text ends: 20 80 decodes as a one-byte space
        // with a stray byte after it, so nothing is trimmed.
        if (!cp.length || start + cp.length != text.size() || !is_white_space(cp.value)) break;
        text.remove_suffix(cp.length);
    }
    return text;
}

}  // namespace vellumgate
