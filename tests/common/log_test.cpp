/*
 * Pins down the text form of log lines and the filter that decides which events are written. The
 * formatting tests pass a fixed time in microseconds since the epoch, so whole lines can be
 * compared exactly. The filter tests parse a directive string first and then query the resulting
 * filter with a level and a target.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"

namespace vellumgate::log {
namespace {

// 2026-12-15T05:52:05.123456Z
constexpr long long T = 1797313925123456LL;

// Levels are padded on the left to five characters, hence two spaces before INFO and one before
// ERROR. Values from field() are written bare, those from quoted() in quotes with escapes. A time
// of -1 must round down to the previous second, giving 23:59:59.999999 rather than a negative
// fraction.
TEST(LogLine, Format) {
    struct Case {
        long long micros;
        Level level;
        std::string target;
        std::string message;
        std::vector<Field> fields;
        std::string expected;
    } cases[] = {
        {T, Level::Info, "vellumgate", "vellumgate listening",
         {field("listen", "127.0.0.1:8443"), field("routes", 2)},
         "2026-12-15T05:52:05.123456Z  INFO vellumgate: vellumgate listening listen=127.0.0.1:8443 routes=2"},
        {0, Level::Error, "vellumgate::proxy", "upstream failed", {},
         "1970-01-01T00:00:00.000000Z ERROR vellumgate::proxy: upstream failed"},
        {T + 1, Level::Warn, "vellumgate::certs", "m", {quoted("auth", "basic")},
         "2026-12-15T05:52:05.123457Z  WARN vellumgate::certs: m auth=\"basic\""},
        {T, Level::Debug, "vellumgate::remote_key", "m", {quoted("sni", "a\"b\\c")},
         "2026-12-15T05:52:05.123456Z DEBUG vellumgate::remote_key: m sni=\"a\\\"b\\\\c\""},
        // One event stays one line whatever a quoted value holds.
        {T, Level::Info, "vellumgate", "m", {quoted("sni", "x\ny\r\tz\x01\x7f")},
         "2026-12-15T05:52:05.123456Z  INFO vellumgate: m sni=\"x\\ny\\r\\tz\\u{1}\\u{7f}\""},
        {-1, Level::Info, "t", "before the epoch", {},
         "1969-12-31T23:59:59.999999Z  INFO t: before the epoch"},
    };
    for (const Case& c : cases) {
        std::string line;
        // Turns the row's vector into a braced list of the same length. The default branch reads
        // exactly two fields, so a row with three would need its own case or its last field would
        // not be passed.
        switch (c.fields.size()) {
            case 0: line = format_line(c.micros, c.level, c.target, c.message, {}, false); break;
            case 1: line = format_line(c.micros, c.level, c.target, c.message, {c.fields[0]}, false); break;
            default:
                line = format_line(c.micros, c.level, c.target, c.message, {c.fields[0], c.fields[1]}, false);
        }
        EXPECT_EQ(line, c.expected);
    }
}

TEST(LogLine, ColourWrapsTheSameText) {
    std::string plain = format_line(T, Level::Warn, "vellumgate", "m", {field("n", 1)}, false);
    std::string coloured = format_line(T, Level::Warn, "vellumgate", "m", {field("n", 1)}, true);
    // The padding space sits inside the coloured part, so the level keeps its width of five.
    EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
    std::string stripped;
    for (std::size_t i = 0; i < coloured.size(); ++i) {
        if (coloured[i] == '\x1b') {
            // Jumps to the 'm' that ends the escape, and the loop's ++i then steps past it. The
            // search starts at the escape byte, so the message "m" is kept as ordinary text.
            i = coloured.find('m', i);
            continue;
        }
        stripped += coloured[i];
    }
    EXPECT_EQ(stripped, plain);
}

// A bare level sets the default, and target=level covers that target and its :: descendants. The
// most specific match wins whatever the order: with "vellumgate::proxy=debug,vellumgate=warn", the
// target vellumgate::metrics matches only the second directive, so Info is refused. Spaces around
// names and levels are ignored.
TEST(LogFilter, Directives) {
    struct Case {
        std::string filter;
        Level level;
        std::string target;
        bool enabled;
    } cases[] = {
        {"info", Level::Info, "vellumgate", true},
        {"info", Level::Debug, "vellumgate", false},
        {"WARN", Level::Info, "vellumgate", false},
        {"Warn", Level::Error, "vellumgate::proxy", true},
        {"debug", Level::Debug, "vellumgate::certs", true},
        {"trace", Level::Trace, "x", true},
        {"off", Level::Error, "vellumgate", false},
        {"", Level::Error, "vellumgate", false},  // set but empty: nothing
        {"vellumgate=debug", Level::Debug, "vellumgate::proxy", true},
        {"vellumgate=debug", Level::Debug, "other", false},  // default stays info
        {"vellumgate=debug", Level::Info, "other", true},
        {"vellumgate=warn", Level::Info, "vellumgate::proxy", false},
        {"vellumgate=warn", Level::Info, "vellumgatex", true},  // not a :: descendant
        {"vellumgate=warn,vellumgate::proxy=debug", Level::Debug, "vellumgate::proxy", true},
        {"vellumgate::proxy=debug,vellumgate=warn", Level::Info, "vellumgate", false},
        {"vellumgate::proxy=debug,vellumgate=warn", Level::Info, "vellumgate::metrics", false},
        {"vellumgate::proxy=off,info", Level::Error, "vellumgate::proxy", false},
        {"vellumgate::proxy=off,info", Level::Info, "vellumgate", true},
        {"error, vellumgate = info ", Level::Info, "vellumgate::certs", true},
        {"error, vellumgate = info ", Level::Warn, "other", false},
        // The last directive for a target wins, whatever is written between.
        {"a=debug,b=info,a=warn", Level::Info, "a", false},
        {"a=warn,b=info,a=debug", Level::Debug, "a", true},
        {"debug,warn", Level::Info, "x", false},
        {",info,", Level::Info, "x", true},
    };
    for (const Case& c : cases) {
        // Starting from info means rows such as "off" also show that parsing replaces what the
        // filter held before.
        Filter f = Filter::info();
        // Stops the test on a failed parse, as the check below would then say nothing about the
        // directives.
        ASSERT_TRUE(Filter::parse(c.filter, f)) << c.filter;
        EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << "'" << c.filter << "' " << c.target;
    }
}

// One bad directive rejects the whole string, as "info,bogus" shows. A target without a level is
// refused too, because a lone word is read as a level.
TEST(LogFilter, InvalidDirectivesAreRejected) {
    for (std::string text : {"loud", "vellumgate=", "=info", "vellumgate=loud", "info,bogus", "vellumgate::proxy",
                             "a=b=c"}) {
        Filter f = Filter::nothing();
        EXPECT_FALSE(Filter::parse(text, f)) << text;
    }
}

}  // namespace
}  // namespace vellumgate::log
