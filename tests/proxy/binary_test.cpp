// The real binary on loopback: start-up logs the passthrough route, and
// non-TLS, routed and unmatched connections take their paths with their
// DEBUG lines.
#include <gtest/gtest.h>

#include "support/proxy_process.hpp"
#include "support/tls_bytes.hpp"
#include "support/loopback.hpp"
#include "support/tcp_upstream.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;
using namespace std::chrono_literals;

TEST(Binary, ForwardsEachPathAndLogsIt) {
    TcpUpstream default_up(TcpUpstream::Mode::Manual);
    TcpUpstream route_up(TcpUpstream::Mode::Manual);
    const std::string default_addr = default_up.address();
    const std::string route_addr = route_up.address();
    auto proxy = ProxyProcess::start({{"PROXY_DEFAULT_UPSTREAM", default_addr},
                                      {"ROUTE_1_SNI", "*.Pass.Example"},
                                      {"ROUTE_1_UPSTREAM", route_addr},
                                      {"ROUTE_1_MODE", "passthrough"},
                                      {"VELLUMGATE_LOG", "debug"},
                                      {"NO_COLOR", "1"}});
    auto route_line = proxy->wait_for_line("route: passthrough", 0s);
    ASSERT_TRUE(route_line) << proxy->output();
    EXPECT_NE(route_line->find(" INFO vellumgate::proxy: route: passthrough route=1 sni=*.pass.example upstream=" +
                               route_addr),
              std::string::npos)
        << *route_line;
    const auto port = proxy->port();

    struct Case {
        const char* what;
        Bytes sent;
        TcpUpstream* upstream;  // where the bytes must arrive
        std::string line;
    };
    const Case cases[] = {
        {"non-TLS", bytes_of("PING plain\r\n"), &default_up,
         "DEBUG vellumgate::proxy: non-TLS connection, raw-forwarding to default upstream peer=127.0.0.1:"},
        {"routed", hello_with_name("App.Pass.Example"), &route_up, "DEBUG vellumgate::proxy: routed peer="},
        {"unmatched", hello_with_name("other.example"), &default_up,
         "DEBUG vellumgate::proxy: no route matches, raw-forwarding to default upstream peer="},
    };
    for (const auto& c : cases) {
        Fd client = connect_loopback(port);
        send_all(client.get(), c.sent);
        Fd server = c.upstream->accept(Clock::now() + kWait);
        ASSERT_TRUE(server) << c.what;
        EXPECT_EQ(read_some_bytes(server.get(), c.sent.size(), Clock::now() + kWait).bytes, c.sent) << c.what;
        send_all(server.get(), "pong");
        EXPECT_EQ(read_some_bytes(client.get(), 4, Clock::now() + kWait).text(), "pong") << c.what;
        auto line = proxy->wait_for_line(c.line, 10s);
        ASSERT_TRUE(line) << c.what << "\n" << proxy->out();
    }
    EXPECT_NE(proxy->wait_for_line(" routed ", 1s).value_or("").find(" sni=\"app.pass.example\" route=1"),
              std::string::npos);
    EXPECT_NE(proxy->wait_for_line("no route matches", 1s).value_or("").find(" sni=\"other.example\" upstream=" +
                                                                           default_addr),
              std::string::npos);
}

}  // namespace
}  // namespace vellumgate
