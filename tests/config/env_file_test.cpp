/*
 * Feeds literal environment-file text to parse_env_file and compares the outcome with the expected
 * assignments or the exact error text. The last test checks the error read_env_file gives for a
 * path that does not exist.
 */
#include <gtest/gtest.h>

#include "config/env_file.hpp"

namespace vellumgate {
namespace {

TEST(EnvFile, ReadsAssignmentsCommentsAndQuotes) {
    // CRLF endings and outer blanks are dropped, a # inside a value is kept, and the last line
    // needs no newline.
    auto parsed = parse_env_file(
        "# comment\n"
        "; another\n"
        "\n"
        "  PROXY_LISTEN = 0.0.0.0:443  \r\n"
        "export ROUTE_0_SNI=app.example.com\n"
        "ROUTE_0_ALPN=\"h2, http/1.1\"\n"
        "SIGNER_TOKEN='a \"b\" c'\n"
        "QUOTED=\"say \\\"hi\\\" \\\\ done\"\n"
        "EMPTY=\n"
        "HASH=a#b");
    ASSERT_TRUE(parsed) << parsed.error().alternate();
    const EnvAssignments want = {
        {"PROXY_LISTEN", "0.0.0.0:443"}, {"ROUTE_0_SNI", "app.example.com"}, {"ROUTE_0_ALPN", "h2, http/1.1"},
        {"SIGNER_TOKEN", "a \"b\" c"},   {"QUOTED", "say \"hi\" \\ done"},  {"EMPTY", ""},
        {"HASH", "a#b"},
    };
    EXPECT_EQ(*parsed, want);
}

TEST(EnvFile, BadLinesNameTheirLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"A=1\nno equals sign\n", "line 2: not NAME=value"},
        {"=value\n", "line 1: not NAME=value"},
        {"1ABC=x\n", "line 1: not NAME=value"},
        {"A B=x\n", "line 1: not NAME=value"},
        {"A=\"open\n", "line 1: unterminated quote"},
        {"A='open\n", "line 1: unterminated quote"},
        {"A=\"a\"b\"\n", "line 1: unterminated quote"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_env_file(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().alternate(), c.error) << c.text;
    }
}

TEST(EnvFile, MissingFileNamesThePath) {
    auto read = read_env_file("/nonexistent/vellumgate.env");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().alternate(), "read /nonexistent/vellumgate.env: No such file or directory");
}

}  // namespace
}  // namespace vellumgate
