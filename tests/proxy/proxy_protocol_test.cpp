// The real binary with PROXY protocol headers from clients and towards
// upstreams, and with several upstreams per setting. Expected headers are
// written out by hand here, not made by the proxy's own builder.
#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <functional>
#include <regex>

#include "support/loopback.hpp"
#include "support/debug_proxy.hpp"
#include "support/proxy_process.hpp"
#include "support/tls_bytes.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// The length is given because the fifth byte is a NUL: built from the literal alone, the string
// would end after four bytes.
const std::string V2_SIG("\r\n\r\n\0\r\nQUIT\n", 12);

// High byte first, as the binary header wants its numbers: 443 becomes 0x01 0xBB.
Bytes be16(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)}; }

// The length field counts only `body`, not the 16 bytes of signature, version, family and length
// before it.
Bytes v2_header(std::uint8_t ver_cmd, std::uint8_t fam, const Bytes& body) {
    return concat({bytes_of(V2_SIG), {ver_cmd, fam}, be16(body.size()), body});
}

using Proxy = DebugProxy;

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Routing and header format are checked together: a ClientHello matching the wildcard must reach
// the route with a v2 header, and other traffic the default upstream with a v1 header. In each
// case the payload must follow the new header unchanged.
TEST(ProxyProtocol, HeadersInAndOut) {
    std::uint16_t default_port = 0, route_port = 0;
    // Both listeners must exist before the proxy starts, since their ports go into its settings.
    Fd default_up = listen_loopback(default_port);
    Fd route_up = listen_loopback(route_port);
    Proxy proxy({{"PROXY_ACCEPT_PROXY_PROTOCOL", "1"},
                 {"PROXY_DEFAULT_UPSTREAM", addr(default_port)},
                 {"PROXY_DEFAULT_UPSTREAM_PROXY_PROTOCOL", "v1"},
                 {"ROUTE_1_SNI", "*.pass.example"},
                 {"ROUTE_1_MODE", "passthrough"},
                 {"ROUTE_1_UPSTREAM", addr(route_port)},
                 {"ROUTE_1_PROXY_PROTOCOL", "V2"}});
    ASSERT_NE(proxy.port, 0) << proxy.process->out() << proxy.process->err();

    // The name has to match the route's wildcard, and its 16 bytes are also written as the length
    // of the name field in `route_v2`; a different name needs both changed.
    const Bytes hello = hello_with_name("app.pass.example");
    const Bytes plain = bytes_of("PING plain\r\n");
    // Source address, destination address, then the two ports: 0x9C41 is 40001 and 0x20FB is 8443,
    // the numbers expected in the v1 line below.
    const Bytes v6_body = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                           0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0x9C, 0x41, 0x20, 0xFB};
    // v2 towards the route: 203.0.113.7:40000 -> 198.51.100.9:443 and the SNI.
    const Bytes route_v2 = v2_header(
        0x21, 0x11,
        concat({{203, 0, 113, 7, 198, 51, 100, 9}, be16(40000), be16(443), {0x02}, be16(16), bytes_of("app.pass.example")}));

    // One client connection: what it sends, the listener that must receive it and the header
    // expected there. `expected_header` is a function because the client's port is known only
    // after connecting.
    struct Case {
        const char* label;
        Bytes header;
        Bytes payload;
        bool byte_by_byte;
        int upstream;
        std::function<Bytes(std::uint16_t client_port)> expected_header;
        std::string peer;  // in the "routed"/"raw-forwarding" line; empty: the real one
    };
    const Case cases[] = {
        {"v1 in, route v2 out", bytes_of("PROXY TCP4 203.0.113.7 198.51.100.9 40000 443\r\n"), hello, false,
         route_up.get(), [&](std::uint16_t) { return route_v2; }, "peer=203.0.113.7:40000"},
        {"v1 in byte by byte", bytes_of("PROXY TCP4 203.0.113.7 198.51.100.9 40000 443\r\n"), hello, true,
         route_up.get(), [&](std::uint16_t) { return route_v2; }, "peer=203.0.113.7:40000"},
        {"v2 IPv6 in, default v1 out", v2_header(0x21, 0x21, v6_body), plain, false, default_up.get(),
         [](std::uint16_t) { return bytes_of("PROXY TCP6 2001:db8::7 2001:db8::9 40001 8443\r\n"); },
         "peer=[2001:db8::7]:40001"},
        {"v2 LOCAL keeps the real peer", v2_header(0x20, 0x00, {}), plain, false, default_up.get(),
         [&](std::uint16_t client_port) {
             // A LOCAL header carries no addresses to pass on, so the outgoing line names the real
             // connection: the client's own port as source and the proxy's listening port as
             // destination.
             return bytes_of("PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(client_port) + " " +
                             std::to_string(proxy.port) + "\r\n");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fd client = connect_loopback(proxy.port);
        const std::uint16_t client_port = local_port(client.get());
        const Bytes sent = concat({c.header, c.payload});
        if (c.byte_by_byte) {
            // One send per byte lets the proxy meet the header in pieces, so it has to keep an
            // incomplete header and go on reading. The payload follows in one send.
            for (std::uint8_t b : c.header) send_all(client.get(), Bytes{b});
            send_all(client.get(), c.payload);
        } else {
            send_all(client.get(), sent);
        }
        // A connection routed to the wrong upstream shows up here as a timeout, because only the
        // expected listener is watched.
        Fd server = accept_within(c.upstream, Clock::now() + kWait);
        ASSERT_TRUE(server);
        const Bytes want = concat({c.expected_header(client_port), c.payload});
        // Header and payload are read as one run of bytes, so a missing, doubled or misplaced
        // header makes the comparison fail.
        EXPECT_EQ(read_some_bytes(server.get(), want.size(), Clock::now() + kWait).bytes, want);
        send_all(server.get(), "pong");
        EXPECT_EQ(read_some_bytes(client.get(), 4, Clock::now() + kWait).text(), "pong");
        const std::string peer = c.peer.empty() ? "peer=127.0.0.1:" + std::to_string(client_port) : c.peer;
        // The space after the port stops a shorter number from matching a longer one, as 4000
        // would match 40001.
        EXPECT_TRUE(proxy.process->wait_for_line(peer + " ", 10s)) << proxy.process->out();
    }
    EXPECT_EQ(proxy.metric("vellumgate_proxy_header_errors_total"), 0);
}

// Connections without a valid header are closed within the ClientHello
// deadline, counted, and logged with the reason; others are not disturbed.
TEST(ProxyProtocol, RefusesConnectionsWithoutValidHeader) {
    std::uint16_t default_port = 0;
    Fd default_up = listen_loopback(default_port);
    Proxy proxy({{"PROXY_ACCEPT_PROXY_PROTOCOL", "1"}, {"PROXY_DEFAULT_UPSTREAM", addr(default_port)}});
    ASSERT_NE(proxy.port, 0) << proxy.process->out() << proxy.process->err();

    // A header that never completes: closed at the ClientHello deadline.
    const auto slow_start = Clock::now();
    // Opened before the cases and left hanging while they run, so its long wait overlaps with
    // them. It also shows that one stalled client does not hold up the others.
    Fd slow = connect_loopback(proxy.port);
    send_all(slow.get(), "PROXY TCP4 ");

    struct Case {
        const char* label;
        Bytes sent;
        bool close_after;  // the client ends its side after sending
        std::string reason;
    };
    // Each entry breaks one rule: 99999 is above the highest port, 65535; the high half of 0x31
    // gives version 3; and a body of 8000 bytes exceeds the limit of 4096 named in the reason.
    const Case cases[] = {
        {"no header, TLS", hello_with_name("app.example"), false, "not a PROXY header"},
        {"no header, text", bytes_of("GET / HTTP/1.1\r\n\r\n"), false, "not a PROXY header"},
        {"truncated", bytes_of("PROXY TCP4 1.2.3.4"), true, "connection closed before the PROXY protocol header"},
        {"malformed", bytes_of("PROXY TCP4 1.2.3.4 5.6.7.8 1 99999\r\nPING\r\n"), false, "bad address or port"},
        {"unknown version", v2_header(0x31, 0x11, Bytes(12, 1)), false, "unknown version"},
        {"oversized", concat({bytes_of(V2_SIG), {0x21, 0x11}, be16(8000), Bytes(8000, 0)}), false, "longer than 4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fd client = connect_loopback(proxy.port);
        send_all(client.get(), c.sent);
        // Only the sending side is shut, so the client can still watch the proxy close the
        // connection.
        if (c.close_after) ::shutdown(client.get(), SHUT_WR);
        const ReadResult r = read_to_end(client.get(), Clock::now() + kWait);
        // Closing a socket with unread input can send a reset instead of an orderly end, so either
        // one counts as closed.
        EXPECT_TRUE(r.eof || r.error != 0);
        EXPECT_TRUE(r.bytes.empty());
        auto line = proxy.process->wait_for_line("no valid PROXY protocol header, closing", 10s);
        ASSERT_TRUE(line);
        EXPECT_TRUE(proxy.process->wait_for_line(c.reason, 10s)) << proxy.process->out();
    }
    // Nothing reached the upstream; a valid client still gets through.
    Fd ok = connect_loopback(proxy.port);
    send_all(ok.get(), "PROXY UNKNOWN\r\nhello\n");
    // The listener hands out connections in order of arrival. Had a refused client been forwarded
    // earlier, it would be accepted here first and the bytes below would not match.
    Fd server = accept_within(default_up.get(), Clock::now() + kWait);
    ASSERT_TRUE(server);
    // The default upstream has no header setting here, so the incoming header is removed and just
    // the six bytes of payload arrive.
    EXPECT_EQ(read_some_bytes(server.get(), 6, Clock::now() + kWait).text(), "hello\n");

    const ReadResult r = read_to_end(slow.get(), Clock::now() + 20s);
    EXPECT_TRUE(r.eof || r.error != 0);
    // Measured when the read returns, so the time spent on the cases above counts too; together
    // they must stay below the upper bound.
    const auto waited = Clock::now() - slow_start;
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 15s);
    EXPECT_TRUE(proxy.process->wait_for_line("timed out waiting for PROXY protocol header", 5s));
    // The six cases and the slow connection; the valid UNKNOWN header adds nothing.
    EXPECT_EQ(proxy.metric("vellumgate_proxy_header_errors_total"), 7);
}

// Several upstreams: round-robin; a dead one is skipped and no client fails.
TEST(ProxyProtocol, SeveralUpstreamsRoundRobin) {
    std::uint16_t a_port = 0, b_port = 0;
    Fd a = listen_loopback(a_port);
    Fd b = listen_loopback(b_port);
    // Connecting to this port is refused at once, so the proxy notices the dead upstream without
    // waiting for a timeout.
    const std::uint16_t dead = closed_port();
    struct Case {
        const char* label;
        std::string upstreams;
        std::size_t want_a, want_b;
        long dead_failures;  // -1: no dead upstream
    };
    // Six connections over two live upstreams make three each. With one dead, all six reach the
    // live one, and a single failure shows that the dead one was tried once and then left out. The
    // two lists also differ in having a space after the comma.
    const Case cases[] = {
        {"two live", addr(a_port) + ", " + addr(b_port), 3, 3, -1},
        {"one dead", addr(dead) + "," + addr(a_port), 6, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new proxy for each case, so its counters and its place in the rotation start afresh.
        Proxy proxy({{"PROXY_DEFAULT_UPSTREAM", c.upstreams}});
        ASSERT_NE(proxy.port, 0) << proxy.process->out() << proxy.process->err();
        std::size_t got_a = 0, got_b = 0;
        for (int i = 0; i < 6; ++i) {
            Fd client = connect_loopback(proxy.port);
            send_all(client.get(), "PING\n");
            // Both listeners are watched, since the test fixes the totals and not which upstream
            // comes first. Clients go one at a time, so the ready listener holds the current one's
            // connection.
            std::array<pollfd, 2> fds{{{a.get(), POLLIN, 0}, {b.get(), POLLIN, 0}}};
            ASSERT_GT(::poll(fds.data(), fds.size(), 15000), 0);
            const bool from_a = (fds[0].revents & POLLIN) != 0;
            Fd server = accept_within(from_a ? a.get() : b.get(), Clock::now() + kWait);
            ASSERT_TRUE(server);
            (from_a ? got_a : got_b)++;
            EXPECT_EQ(read_some_bytes(server.get(), 5, Clock::now() + kWait).text(), "PING\n");
            send_all(server.get(), "pong");
            EXPECT_EQ(read_some_bytes(client.get(), 4, Clock::now() + kWait).text(), "pong");
        }
        EXPECT_EQ(got_a, c.want_a);
        EXPECT_EQ(got_b, c.want_b);
        EXPECT_EQ(proxy.metric("vellumgate_upstream_connections_total{route=\"default\",upstream=\"" + addr(a_port) +
                               "\"}"),
                  static_cast<long>(c.want_a));
        // Without a dead upstream there is no failure count to ask for.
        if (c.dead_failures >= 0) {
            EXPECT_EQ(proxy.metric("vellumgate_upstream_connect_failures_total{route=\"default\",upstream=\"" +
                                   addr(dead) + "\"}"),
                      c.dead_failures);
        }
        // The refused attempt was made good by the other upstream, so it must not appear as an
        // error of the connection.
        EXPECT_EQ(proxy.metric("vellumgate_upstream_errors_total"), 0);
    }
}

}  // namespace
}  // namespace vellumgate
