/*
 * Checks how an error's chain of messages is built and rendered, and that a result holds either a
 * value or an error. A chain is kept outermost message first. Each table row is built into one
 * error, then read through every accessor, so the one-line form, the multi-line report and the raw
 * chain are held to the same input.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"

namespace vellumgate {
namespace {

Error chain_of(std::vector<std::string> messages) {
    // Built the way errors travel: innermost first, context added on the way up.
    Error e(messages.back());
    // Starts at rbegin() + 1 because the last message is already the root. For {"a", "b", "c"} the
    // error begins as "c", is wrapped in "b", then in "a". The list must not be empty, since
    // back() needs an element.
    for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e = std::move(e).context(*it);
    return e;
}

// A single cause is printed without a number; two or more are numbered from 0, right-aligned to
// five columns, so "   10: l" lines up with "    9: k".
TEST(Error, Renderings) {
    struct Case {
        std::vector<std::string> chain;
        std::string alternate;
        std::string report;
    } cases[] = {
        {{"no routes configured"}, "no routes configured", "Error: no routes configured\n"},
        {{"bind 127.0.0.1:80", "Permission denied"}, "bind 127.0.0.1:80: Permission denied",
         "Error: bind 127.0.0.1:80\n\nCaused by:\n    Permission denied\n"},
        {{"ROUTE_2", "load chain", "No such file or directory"}, "ROUTE_2: load chain: No such file or directory",
         "Error: ROUTE_2\n\nCaused by:\n    0: load chain\n    1: No such file or directory\n"},
        {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, "a: b: c: d: e: f: g: h: i: j: k: l",
         "Error: a\n\nCaused by:\n    0: b\n    1: c\n    2: d\n    3: e\n    4: f\n    5: g\n    6: h\n"
         "    7: i\n    8: j\n    9: k\n   10: l\n"},
        // Continuation lines line up under the first line's text.
        {{"top\nsecond", "one\ntwo"}, "top\nsecond: one\ntwo",
         "Error: top\n       second\n\nCaused by:\n    one\n    two\n"},
        {{"top", "one\ntwo", "three"}, "top: one\ntwo: three",
         "Error: top\n\nCaused by:\n    0: one\n       two\n    1: three\n"},
    };
    for (const Case& c : cases) {
        Error e = chain_of(c.chain);
        EXPECT_EQ(e.chain(), c.chain);
        EXPECT_EQ(e.message(), c.chain.front());
        // With one message, begin() + 1 equals end(), so the expected causes are an empty vector.
        EXPECT_EQ(e.causes(), std::vector<std::string>(c.chain.begin() + 1, c.chain.end()));
        EXPECT_EQ(e.alternate(), c.alternate);
        EXPECT_EQ(e.fatal_report(), c.report);
    }
}

TEST(Error, ContextOnCopyLeavesOriginal) {
    const Error inner("refused");
    // The const source rules out the moving form used in chain_of, so this covers the copying
    // path.
    Error outer = inner.context("connect upstream 127.0.0.1:1");
    EXPECT_EQ(inner.chain(), std::vector<std::string>{"refused"});
    EXPECT_EQ(outer.alternate(), "connect upstream 127.0.0.1:1: refused");
}

TEST(Error, EmptyErrorIsSafe) {
    Error e;
    EXPECT_EQ(e.message(), "");
    EXPECT_TRUE(e.causes().empty());
    EXPECT_EQ(e.alternate(), "");
    // The space after the colon and the newline stay even when there is no message.
    EXPECT_EQ(e.fatal_report(), "Error: \n");
}

TEST(Error, FromErrorCode) {
    // The wording of a system error differs between platforms, so the expected text is taken from
    // the same error code instead of a literal.
    Error e = Error::from(std::make_error_code(std::errc::connection_refused)).context("connect");
    EXPECT_EQ(e.alternate(), "connect: " + std::make_error_code(std::errc::connection_refused).message());
}

TEST(Result, HoldsValueOrError) {
    Result<std::string> ok = std::string("seven");
    Result<std::string> bad = Error("nope");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "seven");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "nope");
    Status s = Ok{};
    EXPECT_TRUE(s.ok());
}

}  // namespace
}  // namespace vellumgate
