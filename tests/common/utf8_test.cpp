#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"

namespace vellumgate {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// One table for the check and the lossy decoding: valid text decodes to
// itself, and each maximal invalid subpart becomes exactly one U+FFFD.
TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},    // U+10FFFF, the last code point
        {"\xFF", false, R},
        {"a\x80z", false, "a" + R + "z"},                  // lone continuation byte
        {"\xC3", false, R},                                // truncated at the end
        {"\xC0\xAF", false, R + R},                        // overlong; C0 never starts a sequence
        {"\xC1\xBF", false, R + R},
        {"\xE0\x80\x80", false, R + R + R},                // overlong: E0 cannot be followed by 80
        {"\xF0\x80\x80\x80", false, R + R + R + R},
        {"\xED\xA0\x80", false, R + R + R},                // surrogate
        {"\xF4\x90\x80\x80", false, R + R + R + R},        // above U+10FFFF
        {"\xF5\x80\x80\x80", false, R + R + R + R},
        {"\xF0\x9F\x98", false, R},                        // truncated: one replacement
        {"\xF0\x9F\x98z", false, R + "z"},                 // truncated in the middle
        {"\xE2\x82\xAC\xFF", false, "\xE2\x82\xAC" + R},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << testing::PrintToString(c.in);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \t\n\v\f\r x \r\n", "x"},
        {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u0085", "x y"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xff x \xff", "\xff x \xff"},      // malformed bytes are kept
        {" \xE3\x80", "\xE3\x80"},           // so is a truncated sequence at the end
        {"  ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8, BytesAsText) {
    const std::uint8_t bytes[] = {'h', 0xC3, 0xA9};
    EXPECT_EQ(as_text(bytes), "h\xC3\xA9");
    EXPECT_TRUE(as_text({}).empty());
}

}  // namespace
}  // namespace vellumgate
