// The JSON line writer, and the escaping of outside text in the text form.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "strict_json.hpp"

namespace vellumgate::log {
namespace {

using vellumgate::testing::json::Value;

// 2026-12-15T05:52:05.123456Z
constexpr long long T = 1797313925123456LL;
const std::string FFFD = "\xef\xbf\xbd";

std::string json_line(Level level, std::string_view message, const std::vector<Field>& fields) {
    return format_json_line(T, level, "vellumgate::proxy", message, fields);
}

Value parse_or_fail(const std::string& line) {
    std::string error;
    auto v = vellumgate::testing::json::parse(line, &error);
    EXPECT_TRUE(v) << error << "\n" << line;
    if (!v) return {};
    EXPECT_EQ(v->kind, Value::Kind::Object) << line;
    return *v;
}

// The strict reader that judges the lines refuses what is not JSON.
TEST(StrictJson, RefusesWhatIsNotJson) {
    for (std::string bad : {"", "{", "{\"a\":1,}", "{\"a\":1}x", "{\"a\":1,\"a\":2}", "{a:1}", "[01]", "[1.]",
                            "[NaN]", "[-]", "\"\n\"", "\"\x01\"", "\"\\q\"", "\"\\ud800\"", "\"\\udc00\"",
                            "\"\\u12\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "'a'", "\"abc"}) {
        EXPECT_FALSE(vellumgate::testing::json::parse(bad)) << bad;
    }
    for (std::string good : {"{}", " {\"a\":[1,-0.5e+2,true,null,\"\\u00e9\\ud83d\\ude00\\/\"]} ", "\"\xc3\xa9\""}) {
        EXPECT_TRUE(vellumgate::testing::json::parse(good)) << good;
    }
    auto v = vellumgate::testing::json::parse(R"({"k":"\u00e9\ud83d\ude00\n"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("k")->text, "\xc3\xa9\xf0\x9f\x98\x80\n");
}

// Awkward text in the message, in a quoted field, in a bare field and as a
// field's name: each is written as the expected JSON string and parses back
// to the expected text.
TEST(LogJson, AwkwardTextIsEscapedAndParsesBack) {
    struct Case {
        std::string input;
        std::string json;     // as written, without the quotes
        std::string decoded;  // what a JSON parser reads back
    } cases[] = {
        {"plain text", "plain text", "plain text"},
        {"", "", ""},
        {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
        {"C:\\dir\\", "C:\\\\dir\\\\", "C:\\dir\\"},
        {"a/b", "a/b", "a/b"},
        {"line\nnext\r\tend", "line\\nnext\\r\\tend", "line\nnext\r\tend"},
        {"\b\f", "\\b\\f", "\b\f"},
        {std::string("nul\0byte", 8), "nul\\u0000byte", std::string("nul\0byte", 8)},
        {"\x01\x1f\x7f", "\\u0001\\u001f\\u007f", "\x01\x1f\x7f"},
        {"\x1b[31mred\x1b[0m", "\\u001b[31mred\\u001b[0m", "\x1b[31mred\x1b[0m"},
        // Forged line: stays inside the one string.
        {"x\"}\n{\"level\":\"ERROR\"", "x\\\"}\\n{\\\"level\\\":\\\"ERROR\\\"", "x\"}\n{\"level\":\"ERROR\""},
        // Well-formed UTF-8 is copied; C1 controls and line separators are escaped.
        {"\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
         "\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
        {"\xc2\x85|\xc2\x9b|\xc2\xa0", "\\u0085|\\u009b|\xc2\xa0", "\xc2\x85|\xc2\x9b|\xc2\xa0"},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029", "\xe2\x80\xa8\xe2\x80\xa9"},
        // Ill-formed UTF-8: one U+FFFD per maximal ill-formed subpart.
        {"\xff", "\\ufffd", FFFD},
        {"\x80", "\\ufffd", FFFD},
        {"a\xe2\x82", "a\\ufffd", "a" + FFFD},
        {"\xe2\x82z", "\\ufffdz", FFFD + "z"},
        {"\xf0\x9f\x98", "\\ufffd", FFFD},
        {"\xc0\xaf", "\\ufffd\\ufffd", FFFD + FFFD},                    // overlong "/"
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", FFFD + FFFD + FFFD},  // a surrogate
        {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"ok\xe2\x9c\x93\xff\"", "ok\xe2\x9c\x93\\ufffd\\\"", "ok\xe2\x9c\x93" + FFFD + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The reference decoder agrees with the expectation.
        EXPECT_EQ(vellumgate::testing::json::decode_utf8_replacing(c.input), c.decoded);

        const std::string line =
            json_line(Level::Warn, c.input, {quoted("sni", c.input), field("upstream", c.input), quoted(c.input, "v")});
        const std::string q = "\"" + c.json + "\"";
        EXPECT_EQ(line, "{\"timestamp\":\"2026-12-15T05:52:05.123456Z\",\"level\":\"WARN\",\"target\":"
                        "\"vellumgate::proxy\",\"message\":" + q + ",\"sni\":" + q + ",\"upstream\":" + q + "," +
                            q + ":\"v\"}");
        const Value v = parse_or_fail(line);
        ASSERT_EQ(v.keys.size(), 7u);
        EXPECT_EQ(v.keys[3], "message");
        for (const char* key : {"message", "sni", "upstream"}) {
            const Value* got = v.find(key);
            ASSERT_TRUE(got) << key;
            EXPECT_EQ(got->kind, Value::Kind::String);
            EXPECT_EQ(got->text, c.decoded) << key;
        }
        EXPECT_EQ(v.keys[6], c.decoded);
        // Never a raw control byte: one event is one line.
        for (char ch : line) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << line;
    }
}

TEST(LogJson, Lines) {
    struct Case {
        Level level;
        std::string message;
        std::vector<Field> fields;
        std::string expected;
    } cases[] = {
        {Level::Info, "vellumgate listening", {field("listen", "127.0.0.1:8443"), field("routes", 2)},
         R"({"timestamp":"2026-12-15T05:52:05.123456Z","level":"INFO","target":"vellumgate::proxy",)"
         R"("message":"vellumgate listening","listen":"127.0.0.1:8443","routes":2})"},
        // Numbers and bools from field() are JSON numbers and literals, unless
        // their text is not one; quoted() values are always strings.
        {Level::Debug, "m",
         {field("n", -3), field("x", 1.5), field("inf", std::numeric_limits<double>::infinity()), field("ok", true),
          quoted("q", "5"), field("addr", "5")},
         R"({"timestamp":"2026-12-15T05:52:05.123456Z","level":"DEBUG","target":"vellumgate::proxy",)"
         R"("message":"m","n":-3,"x":1.5,"inf":"inf","ok":true,"q":"5","addr":"5"})"},
        // A field never takes the place of one of the four fixed keys.
        {Level::Error, "m", {field("message", 1), quoted("level", "x"), quoted("timestamp", "t"), field("target", 2)},
         R"({"timestamp":"2026-12-15T05:52:05.123456Z","level":"ERROR","target":"vellumgate::proxy",)"
         R"("message":"m","field_message":1,"field_level":"x","field_timestamp":"t","field_target":2})"},
        {Level::Trace, "m", {},
         R"({"timestamp":"2026-12-15T05:52:05.123456Z","level":"TRACE","target":"vellumgate::proxy","message":"m"})"},
    };
    for (const Case& c : cases) {
        const std::string line = json_line(c.level, c.message, c.fields);
        EXPECT_EQ(line, c.expected);
        parse_or_fail(line);
    }
    // The text form's timestamp, before the epoch too.
    EXPECT_EQ(format_json_line(-1, Level::Warn, "t", "m", {}),
              R"({"timestamp":"1969-12-31T23:59:59.999999Z","level":"WARN","target":"t","message":"m"})");
}

// The text form: outside text in a message or a bare field value cannot
// start a line of its own; ordinary text is written byte for byte as before.
TEST(LogLine, ControlCharactersInMessagesAreEscaped) {
    struct Case {
        std::string message;
        std::string value;
        std::string expected;
    } cases[] = {
        {"connection ended: tls: alert \"bad\" in C:\\x", "127.0.0.1:9",
         "2026-12-15T05:52:05.123456Z  WARN vellumgate::proxy: connection ended: tls: alert \"bad\" in C:\\x "
         "peer=127.0.0.1:9"},
        {"certificate refresh failed: signer replied INTERNAL: x\n2026-12-15T05:52:05.123456Z ERROR forged",
         "a\rb",
         "2026-12-15T05:52:05.123456Z  WARN vellumgate::proxy: certificate refresh failed: signer replied INTERNAL: "
         "x\\n2026-12-15T05:52:05.123456Z ERROR forged peer=a\\rb"},
        {"\x1b[2J\t\x01\x7f \xc3\xa9 \xff", "\x1b",
         "2026-12-15T05:52:05.123456Z  WARN vellumgate::proxy: \\u{1b}[2J\\t\\u{1}\\u{7f} \xc3\xa9 \xff peer=\\u{1b}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_line(T, Level::Warn, "vellumgate::proxy", c.message, {field("peer", c.value)}, false),
                  c.expected);
    }
}

TEST(LogFormat, Values) {
    for (std::string text : {"text", "json", "JSON", "Text"}) {
        Format f = Format::Text;
        EXPECT_TRUE(parse_format(text, f)) << text;
        EXPECT_EQ(f, text[0] == 'j' || text[0] == 'J' ? Format::Json : Format::Text) << text;
    }
    for (std::string text : {"", "yaml", " json", "json ", "logfmt", "jsonl"}) {
        Format f = Format::Json;
        EXPECT_FALSE(parse_format(text, f)) << text;
        EXPECT_EQ(f, Format::Json) << text;
    }
}

}  // namespace
}  // namespace vellumgate::log
