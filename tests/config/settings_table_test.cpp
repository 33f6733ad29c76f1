/*
 * Keeps the settings tables, the README and the sample environment file in step. Names are
 * gathered into sets from TABLE and ROUTE_KEYS on one side and by regular expression from the two
 * documents on the other, then compared in both directions, with route numbers written as <n> so
 * the sets can match. Two further tests check the table's own consistency and how values that are
 * not UTF-8 are read from the process environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config/settings.hpp"

namespace vellumgate::settings {
namespace {

std::string read_file(const char* path) {
    // A file that cannot be opened yields an empty string, which the callers' ASSERT_FALSE on
    // empty text turns into a failure that prints the path.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every variable the table reads, companions included.
std::set<std::string> table_names() {
    std::set<std::string> names;
    for (const Setting& s : TABLE) {
        if (!s.name.empty()) names.emplace(s.name);
        if (!s.companion.empty()) names.emplace(s.companion);
    }
    return names;
}

std::set<std::string> route_names() {
    std::set<std::string> names;
    for (std::string_view key : ROUTE_KEYS) names.emplace("ROUTE_<n>_" + std::string(key));
    return names;
}

// The names in the first column of the README's `| Variable |` tables.
std::set<std::string> readme_names(const std::string& readme) {
    std::set<std::string> names;
    std::istringstream lines(readme);
    bool in_table = false;
    // The class admits <, > and n so that names such as ROUTE_<n>_SNI match whole.
    const std::regex quoted("`([A-Z][A-Z0-9_<>n]*)`");
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("| Variable |")) {
            in_table = true;
            continue;
        }
        // The first line that does not start with a pipe ends the table, so later tables with
        // another header are ignored.
        if (!line.starts_with("|")) in_table = false;
        if (!in_table || line.starts_with("|---")) continue;
        // Cuts out the first cell: for "| `A` | x |" the second pipe is at 6, giving the 5
        // characters from index 1. Names mentioned in later columns must not count as documented.
        // The cell is a named string because the regex iterator keeps pointing into it.
        const std::string first = line.substr(1, line.find('|', 1) - 1);
        for (std::sregex_iterator m(first.begin(), first.end(), quoted), end; m != end; ++m) names.insert((*m)[1]);
    }
    return names;
}

// `#NAME=value` lines of the environment file, with ROUTE_<digits>_ written
// ROUTE_<n>_.
std::set<std::string> env_file_assignments(const std::string& text) {
    std::set<std::string> names;
    // With multiline, ^ matches at the start of each line, and the optional # accepts both active
    // and commented-out assignments. A line with a space after the # does not match.
    const std::regex assignment("^#?([A-Z][A-Z0-9_]*)=", std::regex::multiline);
    const std::regex route_index("^ROUTE_[0-9]+_");
    for (std::sregex_iterator m(text.begin(), text.end(), assignment), end; m != end; ++m)
        names.insert(std::regex_replace((*m)[1].str(), route_index, "ROUTE_<n>_"));
    return names;
}

TEST(SettingsTable, ReadmeTablesNameEveryVariable) {
    const std::string readme = read_file(VELLUMGATE_README);
    ASSERT_FALSE(readme.empty()) << VELLUMGATE_README;
    const std::set<std::string> documented = readme_names(readme);
    std::set<std::string> read = table_names();
    read.merge(route_names());
    for (const std::string& name : read) EXPECT_TRUE(documented.contains(name)) << name << " has no README row";
    for (const std::string& name : documented) EXPECT_TRUE(read.contains(name)) << name << " is not in the table";
}

// Route names are searched for with one extra character that cannot belong to a name, so a longer
// name sharing the same beginning does not satisfy a shorter one.
TEST(SettingsTable, EnvFileNamesEveryVariable) {
    const std::string text = read_file(VELLUMGATE_ENV_FILE);
    ASSERT_FALSE(text.empty()) << VELLUMGATE_ENV_FILE;
    const std::set<std::string> assigned = env_file_assignments(text);
    for (const std::string& name : table_names())
        EXPECT_TRUE(assigned.contains(name)) << name << " has no #" << name << "= line";
    // Route variables are listed in the comment block, each name followed by
    // its description.
    for (const std::string& name : route_names())
        EXPECT_TRUE(std::regex_search(text, std::regex(name + "[^A-Z0-9_]")))
            << name << " is not described";
    std::set<std::string> read = table_names();
    read.merge(route_names());
    for (const std::string& name : assigned) EXPECT_TRUE(read.contains(name)) << name << " is not in the table";
}

// Every row reads a variable of its own, or is a check.
TEST(SettingsTable, NamesAreUniqueAndStepsAreNamed) {
    // Names and companions share one set, so a companion may not repeat another row's name either.
    std::set<std::string_view> seen;
    for (const Setting& s : TABLE) {
        if (s.name.empty()) {
            EXPECT_TRUE(std::holds_alternative<Step>(s.read));
            continue;
        }
        EXPECT_TRUE(seen.insert(s.name).second) << s.name;
        if (!s.companion.empty()) {
            EXPECT_TRUE(seen.insert(s.companion).second) << s.companion;
        }
    }
}

// The logging variables are read as the bytes they hold (a value that is not
// UTF-8 still counts as set); the configuration skips such variables.
TEST(SettingsTable, LoggingReadsBytesConfigurationReadsText) {
    struct Case {
        const char* name;
        const char* value;
    };
    const Case set[] = {{"NO_COLOR", "\xff"}, {"MAGIC_DOMAIN", "bad\xff"}, {"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"}};
    for (const Case& c : set) ASSERT_EQ(::setenv(c.name, c.value, 1), 0);
    // Taken before VELLUMGATE_LOG_FORMAT is set, because the bad format would make
    // read_log_settings fail for this snapshot too.
    const Environment env = Environment::of_process();
    ASSERT_EQ(::setenv("VELLUMGATE_LOG_FORMAT", "\xfe", 1), 0);
    const Environment bad_format = Environment::of_process();
    // Cleared before the checks, so a failing ASSERT below cannot leave these variables set for
    // later tests.
    for (const Case& c : set) ::unsetenv(c.name);
    ::unsetenv("VELLUMGATE_LOG_FORMAT");

    auto logging = read_log_settings(env);
    ASSERT_TRUE(logging.ok()) << logging.error().alternate();
    EXPECT_FALSE(logging->color);
    auto config = ProxyConfig::from_env(env);
    ASSERT_TRUE(config.ok()) << config.error().alternate();
    // The value that is not UTF-8 is treated as unset, so the default from the table applies.
    EXPECT_EQ(config->magic_domain, text_default("MAGIC_DOMAIN"));

    auto format = read_log_settings(bad_format);
    ASSERT_FALSE(format.ok());
    EXPECT_EQ(format.error().message(), "VELLUMGATE_LOG_FORMAT must be text|json, got '\xfe'");
}

}  // namespace
}  // namespace vellumgate::settings
