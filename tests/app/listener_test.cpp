/*
 * Checks how listen addresses given as text become listening sockets. The tests parse literal
 * addresses, bind and connect to them, compare the error texts of failed binds, and ask for the
 * address of an acceptor that was not opened. The io_context objects are not run, since the calls
 * here are synchronous.
 */
#include <gtest/gtest.h>

#include <asio.hpp>

#include "app/listener.hpp"

namespace vellumgate {
namespace {

using asio::ip::tcp;

// Binds as well as opens, because a host can hand out IPv6 sockets yet have no ::1 address to
// bind.
bool ipv6_loopback_available() {
    asio::io_context io;
    tcp::acceptor a(io);
    asio::error_code ec;
    a.open(tcp::v6(), ec);
    if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
    return !ec;
}

// Port 65535 is accepted and 65536 refused. An IPv6 address needs brackets, so ::1:80 is refused,
// as is a signed port such as +80.
TEST(Listener, ParsesLiteralSocketAddresses) {
    struct Case {
        const char* text;
        const char* expected;  // formatted, or nullptr when not a literal
    } cases[] = {
        {"127.0.0.1:8443", "127.0.0.1:8443"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::]:443", "[::]:443"},
        {"[::1]:65535", "[::1]:65535"},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1", nullptr},
        {"::1:80", nullptr},
        {"localhost:80", nullptr},
        {"", nullptr},
        {"127.0.0.1:+80", nullptr},
    };
    for (const Case& c : cases) {
        auto parsed = parse_socket_address(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(format_endpoint(*parsed), c.expected);
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

TEST(Listener, BindsLiteralsAndReportsTheBoundPort) {
    asio::io_context io;
    std::vector<std::string> texts = {"127.0.0.1:0"};
    if (ipv6_loopback_available()) texts.push_back("[::1]:0");
    for (const std::string& text : texts) {
        auto listener = bind_listener(io, text);
        ASSERT_TRUE(listener.ok()) << text << ": " << listener.error().alternate();
        // The text asks for port 0, so this must give the port the system chose, not the one in
        // the text.
        auto local = bound_address(*listener, text);
        EXPECT_NE(local.port(), 0) << text;
        // It really listens.
        tcp::socket client(io);
        asio::error_code ec;
        client.connect(local, ec);
        EXPECT_FALSE(ec) << text << ": " << ec.message();
    }
}

TEST(Listener, BindFailures) {
    asio::io_context io;
    // Held open until the test ends, so that the last case finds its port in use.
    auto taken = bind_listener(io, "127.0.0.1:0");
    ASSERT_TRUE(taken.ok());
    const auto port = taken->local_endpoint().port();

    struct Case {
        std::string text;
        std::string cause;
    } cases[] = {
        {"", "invalid socket address: missing port"},
        {"no-port-here", "invalid socket address: missing port"},
        {"127.0.0.1:99999", "invalid port value"},
        {"somewhere:http", "invalid port value"},
        {"127.0.0.1:" + std::to_string(port), std::make_error_code(std::errc::address_in_use).message()},
    };
    for (const Case& c : cases) {
        auto result = bind_listener(io, c.text);
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.error().alternate(), c.cause) << c.text;
    }
}

TEST(Listener, BoundAddressFallsBack) {
    asio::io_context io;
    tcp::acceptor closed(io);  // never opened: the system cannot report an address
    EXPECT_EQ(format_endpoint(bound_address(closed, "192.0.2.1:8443")), "192.0.2.1:8443");
    // A host name is no literal to fall back on, which leaves the unspecified address with port 0.
    EXPECT_EQ(format_endpoint(bound_address(closed, "example.com:8443")), "0.0.0.0:0");
}

}  // namespace
}  // namespace vellumgate
