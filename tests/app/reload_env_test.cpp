#include <gtest/gtest.h>

#include "app/reload.hpp"

namespace vellumgate {
namespace {

// Without a file the environment is inherited as it is, save the hand-over
// variables, which describe the new process's own descriptors.
TEST(ReloadEnvironment, WithoutFileInheritsAll) {
    const std::vector<std::string> inherited = {"PATH=/usr/bin", "ROUTE_0_SNI=a.test", "LISTEN_FDS=1",
                                                "LISTEN_PID=42", "LISTEN_FDNAMES=x", "NO_COLOR=1"};
    const std::vector<std::string> want = {"PATH=/usr/bin", "ROUTE_0_SNI=a.test", "NO_COLOR=1", "LISTEN_FDS=2",
                                           "LISTEN_FDNAMES=proxy:reload-ready"};
    EXPECT_EQ(child_environment(inherited, nullptr, {"proxy", "reload-ready"}), want);
}

// With a file every setting and route comes from it: one the file no longer
// sets is gone; other variables, NO_COLOR and RELOAD_ENV_FILE stay.
TEST(ReloadEnvironment, FileReplacesEverySetting) {
    const std::vector<std::string> inherited = {
        "PATH=/usr/bin",   "ROUTE_0_SNI=a.test", "ROUTE_0_UPSTREAM=1.2.3.4:80", "ROUTE_7_TYPO=x",
        "SIGNER_TOKEN=t",  "SIGNER_TOKEN_FILE=", "VELLUMGATE_LOG=debug",         "NO_COLOR=1",
        "RELOAD_ENV_FILE=/etc/v.env", "HOME=/root"};
    const EnvAssignments file = {{"ROUTE_1_SNI", "b.test"}, {"ROUTE_1_UPSTREAM", "5.6.7.8:80"},
                                 {"HOME", "/srv"},          {"ROUTE_1_SNI", "c.test"},
                                 {"LISTEN_FDS", "9"}};
    const std::vector<std::string> want = {"PATH=/usr/bin",    "NO_COLOR=1",         "RELOAD_ENV_FILE=/etc/v.env",
                                           "ROUTE_1_UPSTREAM=5.6.7.8:80", "HOME=/srv", "ROUTE_1_SNI=c.test",
                                           "LISTEN_FDS=1",     "LISTEN_FDNAMES=proxy"};
    EXPECT_EQ(child_environment(inherited, &file, {"proxy"}), want);
}

TEST(ReloadEnvironment, ReportOnOneLine) {
    EXPECT_EQ(one_line_report("Error: ROUTE_0_SNI\n\nCaused by:\n    empty SNI matcher\n"),
              "Error: ROUTE_0_SNI: empty SNI matcher");
    EXPECT_EQ(one_line_report("Error: bind x\n"), "Error: bind x");
}

}  // namespace
}  // namespace vellumgate
