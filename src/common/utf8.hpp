// UTF-8 checks for text that arrives from outside (the environment, SNI host
// names, signer error texts, metrics request heads). Well-formed means no
// overlong forms, no surrogates and nothing above U+10FFFF.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vellumgate {

// Raw bytes seen as text, without copying.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 with each maximal invalid subpart (the longest prefix of
// a well-formed sequence, or one stray byte) replaced by one U+FFFD, as Unicode
// recommends: "E0 80 80" becomes three replacements, "F0 9F 98" one.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space from both ends; malformed bytes are kept.
std::string_view trim_white_space(std::string_view text);

}  // namespace vellumgate
