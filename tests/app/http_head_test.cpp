/*
 * Tests the three steps of handling a small HTTP request: finding the end of the head, splitting
 * it into method, path and authorization, and comparing the authorization with the expected value.
 * Each step is called on its own with literal input. The parser's inputs have no closing blank
 * line, in keeping with a head length that leaves it out.
 */
#include "app/http_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellumgate {
namespace {

// The length excludes the four bytes of the terminator, so "GET / HTTP/1.1" gives 14. It is 0 both
// for an unfinished head and for an empty complete one, so only the outcome tells them apart.
TEST(HttpHead, ScanFindsFirstEndAndCapsWhatItBuffers) {
    using O = HeadScan::Outcome;
    struct Case {
        std::string buffered;
        O outcome;
        std::size_t head_length;
    };
    // The cap applies only while no end has been found: exactly MAX_REQUEST_HEAD bytes still ask
    // for more and one byte more is too large, yet a terminated head 100 bytes over the cap is
    // complete.
    const Case cases[] = {
        {"", O::NeedMore, 0},
        {"\r\n\r", O::NeedMore, 0},
        {"\r\n\r\n", O::Complete, 0},
        {"GET / HTTP/1.1\r\n\r\n", O::Complete, 14},
        {"GET / HTTP/1.1\r\nA: b\r\n\r\nbody\r\n\r\n", O::Complete, 20},
        {"GET / HTTP/1.1\n\n", O::NeedMore, 0},
        {"GET / HTTP/1.1\r\n\n\r\n", O::NeedMore, 0},
        {std::string(MAX_REQUEST_HEAD, 'a'), O::NeedMore, 0},
        {std::string(MAX_REQUEST_HEAD + 1, 'a'), O::TooLarge, 0},
        {std::string(MAX_REQUEST_HEAD + 100, 'a') + "\r\n\r\n", O::Complete, MAX_REQUEST_HEAD + 100},
    };
    for (const Case& c : cases) {
        HeadScan scan = scan_request_head(c.buffered);
        EXPECT_EQ(scan.outcome, c.outcome) << c.buffered.substr(0, 40);
        EXPECT_EQ(scan.head_length, c.head_length) << c.buffered.substr(0, 40);
    }
}

// The method is upper-cased and the path is cut at "?". Header names match whole, in any case,
// with blanks around them ignored. The value starts after the first colon and is trimmed at its
// ends only, so "Basic  abc" keeps both inner spaces.
TEST(HttpHead, ParsesMethodPathAndFirstAuthorization) {
    struct Case {
        std::string head;
        std::string method;
        std::string path;
        std::optional<std::string> authorization;
    };
    // A header with no value gives an empty string, while a missing one gives nullopt. A bare
    // newline does not end a line, so it stays in the path up to the next space.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x", "GET", "/metrics", std::nullopt},
        {"get /metrics?x=1&y=/ HTTP/1.1", "GET", "/metrics", std::nullopt},
        {"hEaD / HTTP/1.0", "HEAD", "/", std::nullopt},
        {"GET", "GET", "", std::nullopt},
        {"GET  /metrics HTTP/1.1", "GET", "", std::nullopt},  // split at single spaces
        {"", "", "", std::nullopt},
        {"GET /a\r\nAuthorization: Basic abc", "GET", "/a", "Basic abc"},
        {"GET /a\r\n  AUTHORIZATION \t:   Basic  abc \t", "GET", "/a", "Basic  abc"},
        {"GET /a\r\nauthorization:x:y", "GET", "/a", "x:y"},
        {"GET /a\r\nAuthorization:", "GET", "/a", ""},
        {"GET /a\r\nno colon\r\nAuthorization: first\r\nAuthorization: second", "GET", "/a", "first"},
        {"GET /a\r\nX-Authorization: no\r\nAuthorizations: no", "GET", "/a", std::nullopt},
        {"GET /a\nAuthorization: on the request line", "GET", "/a\nAuthorization:", std::nullopt},
    };
    for (const Case& c : cases) {
        RequestHead head = parse_request_head(c.head);
        EXPECT_EQ(head.method, c.method) << c.head;
        EXPECT_EQ(head.path, c.path) << c.head;
        EXPECT_EQ(head.authorization, c.authorization) << c.head;
    }
}

TEST(HttpHead, AuthMatchesOnlyTheExactValue) {
    const std::string expected = "Basic dXNlcjpwYXNz";
    // The near misses differ in the first character, the last one, the length, the spacing or the
    // case of the scheme.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},
        {"", false},
        {"Basic dXNlcjpwYXNz", true},
        {"basic dXNlcjpwYXNz", false},
        {"Basic  dXNlcjpwYXNz", false},
        {"Basic dXNlcjpwYXNy", false},
        {"Basic dXNlcjpwYXN", false},
        {"Xasic dXNlcjpwYXNz", false},
    };
    for (const auto& [received, result] : cases) {
        EXPECT_EQ(auth_matches(expected, received), result) << received.value_or("<none>");
    }
    // An empty value that is present equals an empty expectation.
    EXPECT_TRUE(auth_matches("", std::string()));
}

}  // namespace
}  // namespace vellumgate
