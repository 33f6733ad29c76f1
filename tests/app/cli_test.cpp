/*
 * Checks how scan_args picks a command, the version and help texts, and the Basic authorization
 * value with the base64 encoder under it. The argument and authorization tests are tables of
 * inputs and exact results. The help test instead splits the text into lines, tracks the section
 * each belongs to, and checks the columns that section uses.
 */
#include <gtest/gtest.h>

#include "app/args.hpp"
#include "app/basic_auth.hpp"
#include "app/help.hpp"

namespace vellumgate {
namespace {

// Later flags do not override the first recognised one, and unknown arguments are skipped rather
// than rejected. Matching is exact and case-sensitive, so "--help=yes", "-H" and "--Version" all
// leave the command at Run.
TEST(Args, FirstFlagDecides) {
    struct Case {
        std::vector<std::string> args;
        Command expected;
    } cases[] = {
        {{}, Command::Run},
        {{"serve", "--verbose", "-x"}, Command::Run},
        {{"-h"}, Command::Help},
        {{"--help"}, Command::Help},
        {{"-V"}, Command::Version},
        {{"--version"}, Command::Version},
        {{"--version", "--help"}, Command::Version},
        {{"-h", "-V"}, Command::Help},
        {{"whatever", "--help"}, Command::Help},
        {{"--help=yes", "-v", "-H", "--Version", "\xff"}, Command::Run},
    };
    for (const Case& c : cases) EXPECT_EQ(scan_args(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(Help, VersionLine) { EXPECT_EQ(version_text(), "vellumgate 1.0.1\n"); }

// The column layout, checked line by line (the process tests compare the
// whole text against a golden file).
TEST(Help, Columns) {
    std::string text(help_text());
    // This must stop the test, because the split below relies on a final newline. Without one,
    // find returns npos, end + 1 wraps to 0 and the loop starts over for ever.
    ASSERT_EQ(text.back(), '\n');
    ASSERT_NE(text[text.size() - 2], '\n');
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // The search starts after the four-space indent. A line with a name but no description yields
    // npos, which fails the column comparison.
    auto column_of_description = [](const std::string& line) {
        auto name_end = line.find(' ', 4);
        return line.find_first_not_of(' ', name_end);
    };
    std::string section;
    int usage = 0, global = 0, route = 0;
    for (const std::string& line : lines) {
        // An unindented line becomes the current section until the next one, and is not itself
        // checked for columns.
        if (!line.empty() && line[0] != ' ') {
            section = line;
            continue;
        }
        if (line.empty() || section == "EXAMPLE:") continue;
        ASSERT_EQ(line.substr(0, 4), "    ") << line;
        ASSERT_NE(line[4], ' ') << line;
        if (section == "USAGE:") {
            ++usage;
            // "vellumgate --help": the description follows the whole command.
            auto desc = line.find("  ", 4);
            // Commands contain single spaces, so the gap is found by its first double space.
            EXPECT_EQ(line.find_first_not_of(' ', desc), 34u) << line;
        } else if (section == "GLOBAL ENVIRONMENT:" || section.starts_with("PER-ROUTE")) {
            (section.starts_with("PER-ROUTE") ? route : global)++;
            bool token_line = line.starts_with("    ROUTE_<n>_SIGNER_TOKEN");
            EXPECT_EQ(column_of_description(line), token_line ? 33u : 28u) << line;
            for (const char* marker : {"(required)", "(terminate)"}) {
                auto at = line.find(marker);
                if (at != std::string::npos) {
                    // Markers start at offset 72 and must end the line, so a line with
                    // "(required)" is exactly 82 bytes long.
                    EXPECT_EQ(at, 72u) << line;
                    EXPECT_EQ(at + std::string(marker).size(), line.size()) << line;
                }
            }
        }
    }
    // The counts catch a renamed heading, whose lines would otherwise skip the column checks
    // unnoticed.
    EXPECT_EQ(usage, 3);
    EXPECT_EQ(global, 11);
    EXPECT_EQ(route, 9);
    EXPECT_NE(text.find("    ROUTE_<n>_SNI"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\nFull docs: https://github.com/vellumgate/vellumgate#readme\n"));
}

// The rows cover each padding length: "a:b" is 3 bytes and needs none, "ab:c" is 4 and ends in
// "==", "ab:cd" is 5 and ends in "=". Colons in the password are kept, and bytes that are not
// valid UTF-8 are encoded as they are.
TEST(BasicAuth, ExpectedAuthorization) {
    struct Case {
        BasicAuth auth;
        std::string expected;
    } cases[] = {
        {{"Aladdin", "open sesame"}, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {{"a", "b"}, "Basic YTpi"},
        {{"ab", "c"}, "Basic YWI6Yw=="},
        {{"ab", "cd"}, "Basic YWI6Y2Q="},
        {{"prom", "se:cr:et?>"}, "Basic cHJvbTpzZTpjcjpldD8+"},
        {{"\u00fc", "\xff"}, "Basic w7w6/w=="},
    };
    for (const Case& c : cases) EXPECT_EQ(expected_authorization(c.auth), c.expected) << c.auth.user;
}

TEST(BasicAuth, LongInputCrossesChunks) {
    // 3074 bytes make 1024 full groups and two bytes over, so the result has 4 * 1025 = 4100
    // characters and ends in one "=".
    std::string input(3 * 1024 + 2, 'x');
    std::string encoded = base64_encode(input);
    EXPECT_EQ(encoded.size(), 4 * ((input.size() + 2) / 3));
    EXPECT_TRUE(encoded.ends_with("eHg="));
    EXPECT_EQ(encoded.substr(0, 8), "eHh4eHh4");
    EXPECT_EQ(base64_encode(""), "");
}

}  // namespace
}  // namespace vellumgate
