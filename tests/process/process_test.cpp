// The real binary: help, version, fatal start-up errors, serving and SIGINT.
#include <gtest/gtest.h>

#include <signal.h>

#include <asio.hpp>
#include <cstring>
#include <fmt/format.h>

#include <optional>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process.hpp"
#include "support/proxy_process.hpp"
#include "support/tcp_upstream.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::ProxyProcess;
using testing::split_lines;
using Env = ProxyProcess::Env;

// An upper bound for a single wait, not an expected duration. It has to stay below the default
// 30-second grace, because SigintDuringDrainStopsAtOnce relies on it to tell an immediate stop
// from a drain that ran out.
constexpr auto DEADLINE = 20s;
const std::string BANNER_END(testing::PROXY_BANNER_END);

// A file that cannot be opened gives an empty string, not an error, so callers have to check for
// that. Binary mode keeps the bytes exact for comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A port on loopback that stays taken while the returned acceptor lives.
struct TakenPort {
    // Declared before the acceptor, which is built on it and must be destroyed first.
    asio::io_context io;
    // Port 0 lets the kernel choose a free port, and this constructor binds and listens at once,
    // so the port is taken as soon as the object exists.
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

// Uses the error-code overload, so a refused connection gives false instead of an exception. The
// socket closes on return, which means a successful probe also reaches the proxy as a short
// connection without data.
bool can_connect(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

// The first recognised option decides: "-h --version" prints the help and "--version --help" the
// version. Arguments that are not recognised are passed over, even a byte that is not valid UTF-8.
TEST(Process, HelpAndVersion) {
    const std::string help = read_file(VELLUMGATE_SOURCE_DIR "/tests/process/golden/help.txt");
    // Without this check a missing golden file would turn the expected text into an empty string.
    ASSERT_FALSE(help.empty());
    const std::string version = "vellumgate 1.0.1\n";
    struct Case {
        std::vector<std::string> args;
        const std::string& out;
    } cases[] = {
        {{"--help"}, help},
        {{"-h"}, help},
        {{"serve", "--help"}, help},
        {{"-h", "--version"}, help},
        {{"--version"}, version},
        {{"-V"}, version},
        {{"--version", "--help"}, version},
        {{"\xff", "-V", "-h"}, version},
    };
    for (const Case& c : cases) {
        // Neither logging nor the configuration is touched: the environment
        // is broken and asks for debug logs.
        auto r = ProxyProcess::run_to_exit({{"VELLUMGATE_LOG", "debug"}, {"SIGNER_RETRIES", "x"}}, c.args);
        // SIGNER_RETRIES=x is fatal in the "bad_number" case below, so an exit code of 0 shows
        // that the configuration was not read.
        EXPECT_EQ(r.status.code, 0) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "");
    }
}

// The expected log lines show how far start-up got. Configuration errors come before any log line,
// a failed proxy bind comes after the default route is logged, and a failed metrics bind comes
// after the proxy is already listening. Both output streams are compared exactly.
TEST(Process, FatalStartupErrors) {
    // Has to outlive the loop, since two cases depend on this port still being in use when their
    // process starts.
    TakenPort taken;
    struct Case {
        const char* name;
        Env env;
        std::string err;
        std::string out;  // log lines before the failure, without timestamps
    } cases[] = {
        {"no_configuration", {},
         "Error: no routes configured: set at least ROUTE_0_SNI and ROUTE_0_UPSTREAM (or PROXY_DEFAULT_UPSTREAM)\n",
         ""},
        {"bad_number", {{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"}, {"SIGNER_RETRIES", "x"}},
         "Error: SIGNER_RETRIES='x' is not a valid number\n\nCaused by:\n    invalid digit found in string\n", ""},
        {"bad_wildcard", {{"ROUTE_0_SNI", "*."}},
         "Error: ROUTE_0_SNI\n\nCaused by:\n    invalid wildcard SNI matcher '*.'\n", ""},
        {"empty_listen", {{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"}, {"PROXY_LISTEN", ""}},
         "Error: bind \n\nCaused by:\n    invalid socket address: missing port\n",
         "INFO vellumgate::proxy: default: raw-forward unmatched connections upstream=127.0.0.1:9\n"},
        {"bad_port", {{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"}, {"PROXY_LISTEN", "127.0.0.1:70000"}},
         "Error: bind 127.0.0.1:70000\n\nCaused by:\n    invalid port value\n",
         "INFO vellumgate::proxy: default: raw-forward unmatched connections upstream=127.0.0.1:9\n"},
        {"listen_port_in_use", {{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"}, {"PROXY_LISTEN", taken.address()}},
         "Error: bind " + taken.address() + "\n\nCaused by:\n    Address already in use\n",
         "INFO vellumgate::proxy: default: raw-forward unmatched connections upstream=127.0.0.1:9\n"},
        {"metrics_port_in_use",
         {{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"}, {"PROXY_LISTEN", "127.0.0.1:0"},
          {"METRICS_LISTEN", taken.address()}},
         "Error: bind METRICS_LISTEN " + taken.address() + "\n\nCaused by:\n    Address already in use\n",
         "INFO vellumgate::proxy: default: raw-forward unmatched connections upstream=127.0.0.1:9\n"
         "INFO vellumgate: vellumgate listening listen=127.0.0.1:PORT routes=0\n"},
    };
    for (Case& c : cases) {
        // Colour codes would break the exact comparison of the log lines.
        c.env["NO_COLOR"] = "1";
        auto r = ProxyProcess::run_to_exit(c.env);
        EXPECT_EQ(r.status.code, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // Timestamps and the ephemeral port vary; everything else is exact.
        std::string out = std::regex_replace(r.out, std::regex(R"(^\S+Z +)", std::regex::multiline), "");
        // The pattern wants a first digit from 1 to 9, so a line that logged the configured port 0
        // instead of the bound one would stay unreplaced and fail the comparison.
        out = std::regex_replace(out, std::regex(R"(listen=127\.0\.0\.1:[1-9]\d*)"), "listen=127.0.0.1:PORT");
        EXPECT_EQ(out, c.out) << c.name;
    }
}

// Start-up with port 0, the log lines and banner, then SIGINT.
TEST(Process, ServesUntilSigint) {
    // The unknown option is there on purpose: it must not stop the server from starting.
    auto p = ProxyProcess::start({{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"}, {"NO_COLOR", "1"}, {"MAGIC_DOMAIN", "magic.test"}},
                   {.args = {"--unknown", "serve"}});
    auto lines = split_lines(p->out());
    // Guards the two indexed lines and the iterator arithmetic for the banner below.
    ASSERT_GE(lines.size(), 3u);

    // A UTC timestamp with exactly six fractional digits, then two spaces before the level.
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )");
    EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(
        "  INFO vellumgate::proxy: default: raw-forward unmatched connections upstream=127.0.0.1:9"))
        << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], stamp)) << lines[1];
    // The port actually bound, which the log line, the banner and the sample URL all have to agree
    // on.
    const std::uint16_t port = p->port();
    const std::string local = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(lines[1].ends_with("  INFO vellumgate: vellumgate listening listen=" + local + " routes=0"))
        << lines[1];

    const std::vector<std::string> banner = {
        "",
        "  vellumgate is listening on " + local,
        "  TLS is terminated here by you. Only handshake signing is delegated.",
        "",
        "  Sample URL (point a magic.test magic host at this machine):",
        "      https://127-0-0-1.magic.test:" + std::to_string(port) + "/",
        "",
        "  Routes:",
        "      [*] default (raw)                          -> 127.0.0.1:9",
        "",
        BANNER_END,
        "",
    };
    // Everything after the two log lines has to be the banner, so an additional log line during
    // start-up fails here too.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), banner);
    EXPECT_TRUE(can_connect(port));

    ASSERT_TRUE(p->send_signal(SIGINT));
    auto shutdown = p->wait_for_line("received SIGINT", DEADLINE);
    ASSERT_TRUE(shutdown);
    EXPECT_TRUE(std::regex_search(*shutdown, stamp));
    EXPECT_TRUE(shutdown->ends_with("  INFO vellumgate: received SIGINT, shutting down")) << *shutdown;
    // The process is waited for before its output is read again, so that the checks below see all
    // it wrote.
    auto exit = p->wait_exit(DEADLINE);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(p->err(), "");
    // Nothing may be printed after the shutdown line.
    EXPECT_TRUE(p->out().ends_with(*shutdown + "\n"));
    EXPECT_FALSE(can_connect(port));
}

// The log line and the banner are both checked for the kind of authentication, which they word
// differently: auth="basic" in one, "(basic auth)" in the other.
TEST(Process, MetricsListener) {
    struct Case {
        std::optional<std::string> basic_auth;
        std::string auth_field;
        std::string banner_auth;
    } cases[] = {
        {std::nullopt, "auth=\"none\"", "(no auth)"},
        {"prom:secret", "auth=\"basic\"", "(basic auth)"},
    };
    for (const Case& c : cases) {
        Env env = {{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"},
                   {"METRICS_LISTEN", "127.0.0.1:0"}, {"NO_COLOR", "1"}};
        if (c.basic_auth) env["METRICS_BASIC_AUTH"] = *c.basic_auth;
        auto p = ProxyProcess::start(env);
        // With a timeout of zero, the line must already have been captured by the time start
        // returns.
        auto line = p->wait_for_line("Prometheus metrics on /metrics", 0s);
        ASSERT_TRUE(line);
        const std::uint16_t port = p->metrics_port();
        ASSERT_NE(port, 0) << *line;
        EXPECT_TRUE(line->ends_with("  INFO vellumgate: Prometheus metrics on /metrics listen=127.0.0.1:" +
                                    std::to_string(port) + " " + c.auth_field))
            << *line;
        // The banner repeats the address as configured, with port 0, while the log line above
        // carries the port the kernel assigned.
        EXPECT_TRUE(p->wait_for_line("  Prometheus metrics: http://127.0.0.1:0/metrics " + c.banner_auth, 0s))
            << p->out();
        // The password from METRICS_BASIC_AUTH must not reach the log or the banner.
        EXPECT_EQ(p->out().find("secret"), std::string::npos);
        EXPECT_TRUE(can_connect(port));
        ASSERT_TRUE(p->send_signal(SIGINT));
        auto exit = p->wait_exit(DEADLINE);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, 0);
    }
}

// NO_COLOR and VELLUMGATE_LOG as the process reads them.
TEST(Process, LoggingEnvironment) {
    // The colour flag is about the log lines, since the banner has no colour. Cases that filter
    // out both lines therefore expect none, even without NO_COLOR. An empty NO_COLOR counts as
    // unset, but an empty VELLUMGATE_LOG silences both lines. "warn,nonsense" behaves as if the
    // variable were unset, so its valid half is not applied either.
    struct Case {
        Env env;
        bool listening_line;
        bool default_line;
        bool colour;
    } cases[] = {
        {{}, true, true, true},
        {{{"NO_COLOR", ""}}, true, true, true},
        {{{"NO_COLOR", "1"}}, true, true, false},
        {{{"VELLUMGATE_LOG", ""}}, false, false, false},
        {{{"VELLUMGATE_LOG", "warn"}}, false, false, false},
        {{{"VELLUMGATE_LOG", "off,vellumgate::proxy=info"}}, false, true, true},
        {{{"VELLUMGATE_LOG", "vellumgate::proxy=off"}}, true, false, true},
        {{{"VELLUMGATE_LOG", "warn,nonsense"}}, true, true, true},
    };
    for (Case& c : cases) {
        c.env["PROXY_DEFAULT_UPSTREAM"] = "127.0.0.1:9";
        auto p = ProxyProcess::start(c.env);
        // The signal comes before the output is read because the shutdown line is one of the lines
        // under test.
        ASSERT_TRUE(p->send_signal(SIGINT));
        ASSERT_TRUE(p->wait_exit(DEADLINE));
        const std::string out = p->out();
        const std::string label = ::testing::PrintToString(c.env);
        EXPECT_EQ(out.find("vellumgate listening") != std::string::npos, c.listening_line) << label;
        // Shares the flag of the listening line: both are logged at INFO under the target
        // "vellumgate", so a filter treats them alike.
        EXPECT_EQ(out.find("received SIGINT") != std::string::npos, c.listening_line) << label;
        EXPECT_EQ(out.find("default: raw-forward") != std::string::npos, c.default_line) << label;
        // ESC followed by "[" opens a terminal colour sequence.
        EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour) << label;
        // The banner itself is never coloured and never filtered.
        EXPECT_NE(out.find("\n  Routes:\n      [*] default (raw)"), std::string::npos) << label;
    }
}

// The worker count has to follow the CPUs the process may run on, not those the machine has:
// pinned to CPU 0 it starts one worker.
TEST(Process, OneWorkerOnOneCpu) {
    if (!std::ifstream("/usr/bin/taskset")) GTEST_SKIP() << "taskset is not installed";
    // The filter is lowered to debug because the line with the worker count is logged at that
    // level.
    auto p = ProxyProcess::start({{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"}, {"NO_COLOR", "1"},
                    {"VELLUMGATE_LOG", "vellumgate=debug"}},
                   {.cpu_list = "0"});
    auto line = p->wait_for_line("runtime started", DEADLINE);
    ASSERT_TRUE(line) << p->output();
    EXPECT_TRUE(line->ends_with("DEBUG vellumgate: runtime started workers=1")) << *line;
}

// SIGTERM keeps its default disposition: the process ends at once, without
// the shutdown line.
TEST(Process, SigtermIsNotHandled) {
    auto p = ProxyProcess::start({{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"}});
    ASSERT_TRUE(p->send_signal(SIGTERM));
    auto exit = p->wait_exit(DEADLINE);
    ASSERT_TRUE(exit);
    // The status reports death by signal, which a handler that exited normally would not produce.
    EXPECT_EQ(exit->signal, SIGTERM);
    EXPECT_EQ(p->out().find("received SIGINT"), std::string::npos);
}


// Blocking socket reads in these tests give up after this long.
void bound_reads(asio::ip::tcp::socket& s) {
    // Call this after connect or accept, since a socket that is not open has no descriptor to set
    // the option on.
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The routes are given out of order and with a gap in their numbers. The banner lists them by
// number, keeps 0 and 3 as they are, and shows the host pattern in lower case.
TEST(Process, RoutesInLogAndBanner) {
    auto p = ProxyProcess::start({{"NO_COLOR", "1"},
                          {"ROUTE_3_SNI", "*.Example.com"}, {"ROUTE_3_MODE", "passthrough"}, {"ROUTE_3_UPSTREAM", "u:3"},
                          {"ROUTE_0_SNI", "db.example.com"}, {"ROUTE_0_MODE", "passthrough"},
                          {"ROUTE_0_UPSTREAM", "127.0.0.1:5432"}});
    auto listening = p->wait_for_line("vellumgate listening", 0s);
    ASSERT_TRUE(listening);
    // Counts the configured routes. The default upstream is not one of them, which is why other
    // tests here see routes=0.
    EXPECT_TRUE(listening->ends_with(" routes=2")) << *listening;
    const std::string out = p->out();
    // One string from the heading to the end of the banner, so column widths, order and the
    // absence of further routes are checked together.
    EXPECT_NE(out.find("\n  Routes:\n"
                       "      [0] passthrough db.example.com           -> 127.0.0.1:5432\n"
                       "      [3] passthrough *.example.com            -> u:3\n"
                       "\n" + BANNER_END + "\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(p->send_signal(SIGINT));
    auto exit = p->wait_exit(DEADLINE);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
}

// A route that cannot be built ends start-up before anything is bound.
TEST(Process, RouteBuildFailureIsFatal) {
    // Route 0 is valid and route 1 names a certificate chain that does not exist, so one good
    // route does not save the start-up. Port 0 would bind without trouble, which leaves the route
    // as the cause of the failure.
    auto r = ProxyProcess::run_to_exit({{"PROXY_LISTEN", "127.0.0.1:0"}, {"NO_COLOR", "1"},
                                {"ROUTE_0_SNI", "ok.example"}, {"ROUTE_0_MODE", "passthrough"}, {"ROUTE_0_UPSTREAM", "u:1"},
                                {"ROUTE_1_SNI", "a.example"}, {"ROUTE_1_UPSTREAM", "127.0.0.1:1"},
                                {"ROUTE_1_SIGNER", "127.0.0.1:9"},
                                {"ROUTE_1_CERT", VELLUMGATE_SOURCE_DIR "/tests/process/no-such-chain.pem"}});
    EXPECT_EQ(r.status.code, 1);
    // Only the start is compared: the message must name the failing route.
    EXPECT_TRUE(r.err.starts_with("Error: ROUTE_1")) << r.err;
    EXPECT_EQ(r.out.find("vellumgate listening"), std::string::npos) << r.out;
}

// The Authorization value the endpoint is given is "Basic " and the Base64 of
// user:password.
TEST(Process, MetricsBasicAuthEndToEnd) {
    // The password itself contains a colon. The user is "prom" and the password "s3:cret", so only
    // the first colon separates them.
    auto p = ProxyProcess::start({{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"},
                          {"METRICS_LISTEN", "127.0.0.1:0"}, {"METRICS_BASIC_AUTH", "prom:s3:cret"}, {"NO_COLOR", "1"}});
    const std::uint16_t port = p->metrics_port();
    ASSERT_NE(port, 0) << p->output();

    // Opens a new connection for each request and returns the first line of the answer. An empty
    // argument leaves the Authorization field out entirely. If reading fails, whatever arrived is
    // returned, possibly nothing, and the caller's prefix check fails.
    auto status_line = [&](const std::string& authorization) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(), port});
        bound_reads(s);
        std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
        request += "\r\n";
        asio::write(s, asio::buffer(request));
        std::string response;
        asio::error_code ec;
        // This may read past the first line end, hence the cut on the next line.
        asio::read_until(s, asio::dynamic_buffer(response), "\r\n", ec);
        return response.substr(0, response.find("\r\n"));
    };
    // base64("prom:s3:cret") = cHJvbTpzMzpjcmV0
    EXPECT_TRUE(status_line("Basic cHJvbTpzMzpjcmV0").starts_with("HTTP/1.1 200"));
    // The last character differs by one, so this decodes to "prom:s3:creu": well-formed
    // credentials with a wrong password.
    EXPECT_TRUE(status_line("Basic cHJvbTpzMzpjcmV1").starts_with("HTTP/1.1 401"));
    EXPECT_TRUE(status_line("").starts_with("HTTP/1.1 401"));

    ASSERT_TRUE(p->send_signal(SIGINT));
    auto exit = p->wait_exit(DEADLINE);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
}

// SIGINT cuts forwarded connections without draining them.
TEST(Process, SigintCutsOpenConnections) {
    asio::io_context io;
    // In this mode the test accepts the connection itself, so it holds the upstream end and can
    // see how it finishes.
    testing::TcpUpstream upstream(testing::TcpUpstream::Mode::Manual);
    const std::string upstream_address = upstream.address();
    auto p = ProxyProcess::start({{"PROXY_DEFAULT_UPSTREAM", upstream_address},
                          {"NO_COLOR", "1"}});
    const std::uint16_t port = p->port();
    ASSERT_NE(port, 0);

    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::address_v4::loopback(), port});
    bound_reads(client);
    // Bytes that are not a TLS handshake match no route and go unchanged to the default upstream.
    const std::string sent = "not tls, forwarded raw\n";
    asio::write(client, asio::buffer(sent));
    testing::Fd server = upstream.accept(testing::Clock::now() + DEADLINE);
    ASSERT_TRUE(server);
    // Receiving the text proves that both legs of the connection are up before the signal is sent.
    // Without that, there might be nothing for the shutdown to cut.
    auto got = testing::read_some_bytes(server.get(), sent.size(), testing::Clock::now() + DEADLINE);
    ASSERT_EQ(got.text(), sent) << std::strerror(got.error);

    ASSERT_TRUE(p->send_signal(SIGINT));
    auto exit = p->wait_exit(DEADLINE);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_NE(p->out().find("received SIGINT, shutting down"), std::string::npos);
    // Both sides see their connection end (EOF or reset), not a timeout.
    char byte;
    asio::error_code ec;
    // The error-code overload is used because the end of the connection is the expected result
    // here, not a failure.
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    auto end = testing::read_some_bytes(server.get(), 1, testing::Clock::now() + DEADLINE);
    EXPECT_TRUE(end.eof || end.error == ECONNRESET) << std::strerror(end.error);
}


// A client forwarded raw to a test upstream, both ends held by the test.
struct ForwardedPair {
    // Both sockets belong to the io_context handed to open_forwarded, which has to outlive the
    // pair.
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket server;
};

// Returns once the first line has passed through the proxy, so the caller can count on an
// established connection on both legs.
ForwardedPair open_forwarded(asio::io_context& io, asio::ip::tcp::acceptor& upstream, std::uint16_t port,
                             const std::string& first_line) {
    ForwardedPair pair{asio::ip::tcp::socket(io), asio::ip::tcp::socket(io)};
    pair.client.connect({asio::ip::address_v4::loopback(), port});
    bound_reads(pair.client);
    // Written before the blocking accept, so the test does not depend on the proxy dialling
    // upstream before it has seen any client bytes.
    asio::write(pair.client, asio::buffer(first_line));
    upstream.accept(pair.server);
    bound_reads(pair.server);
    std::string got(first_line.size(), '\0');
    asio::read(pair.server, asio::buffer(got));
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(got, first_line);
    return pair;
}

// One round trip client -> upstream -> client through the proxy.
void round_trip(ForwardedPair& pair, const std::string& text) {
    asio::write(pair.client, asio::buffer(text));
    std::string got(text.size(), '\0');
    asio::read(pair.server, asio::buffer(got));
    ASSERT_EQ(got, text);
    asio::write(pair.server, asio::buffer(text));
    asio::read(pair.client, asio::buffer(got));
    ASSERT_EQ(got, text);
}

// SIGQUIT drains: the listener closes at once, open connections keep moving
// data, and the process exits 0 when the last one ends or at the grace
// deadline, whichever comes first.
TEST(Process, SigquitDrains) {
    struct Case {
        const char* label;
        const char* grace;
        bool idle_connection;   // a second connection that never ends
    };
    // The two cases separate the two ways a drain can end. With 60 seconds of grace and one
    // connection that finishes, the exit must come long before the deadline. With 2 seconds and a
    // connection that stays open, it can only come from the deadline.
    for (const Case& c : {Case{"busy connection ends", "60", false}, Case{"idle connection cut at grace", "2", true}}) {
        SCOPED_TRACE(c.label);
        asio::io_context io;
        asio::ip::tcp::acceptor upstream(io, {asio::ip::address_v4::loopback(), 0});
        const std::string upstream_address = "127.0.0.1:" + std::to_string(upstream.local_endpoint().port());
        auto p = ProxyProcess::start({{"PROXY_DEFAULT_UPSTREAM", upstream_address},
                              {"SHUTDOWN_GRACE_SECS", c.grace}, {"NO_COLOR", "1"}});
        const std::uint16_t port = p->port();
        ASSERT_NE(port, 0);

        // All connections have to be made before SIGQUIT, as the listener is gone afterwards.
        ForwardedPair busy = open_forwarded(io, upstream, port, "busy\n");
        std::optional<ForwardedPair> idle;
        if (c.idle_connection) idle = open_forwarded(io, upstream, port, "idle\n");

        ASSERT_TRUE(p->send_signal(SIGQUIT));
        // This line is the sign that the drain has begun. The listener check below would be a race
        // without it.
        auto draining = p->wait_for_line("draining", DEADLINE);
        ASSERT_TRUE(draining) << p->out();
        EXPECT_TRUE(draining->ends_with(fmt::format("  INFO vellumgate: draining connections={} grace_secs={}",
                                                    c.idle_connection ? 2 : 1, c.grace)))
            << *draining;
        EXPECT_FALSE(can_connect(port));
        // Taken after the line was seen, so part of the grace period has already gone by. That is
        // why the lower bound further down is 1500 ms and not the full 2 s.
        const auto drain_start = std::chrono::steady_clock::now();

        for (int i = 0; i < 20; ++i) round_trip(busy, fmt::format("message {} during the drain\n", i));
        // Closes only the sending half. The end of file has to reach the upstream while the other
        // direction stays usable, or the last words sent below would be lost.
        busy.client.shutdown(asio::ip::tcp::socket::shutdown_send);
        char byte;
        asio::error_code ec;
        busy.server.read_some(asio::buffer(&byte, 1), ec);
        ASSERT_EQ(ec, asio::error::eof);
        asio::write(busy.server, asio::buffer(std::string("last words\n")));
        busy.server.close();
        std::string tail;
        // Reads until the connection ends, so end of file is the normal result, and the tail shows
        // that nothing was lost before it.
        asio::read(busy.client, asio::dynamic_buffer(tail), ec);
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(tail, "last words\n");

        auto exit = p->wait_exit(DEADLINE);
        ASSERT_TRUE(exit) << p->out();
        EXPECT_EQ(exit->code, 0);
        // The line for SIGQUIT belongs to the end of a completed drain.
        // SigintDuringDrainStopsAtOnce checks that it is missing when the drain is interrupted.
        EXPECT_NE(p->out().find("INFO vellumgate: received SIGQUIT, shutting down"), std::string::npos) << p->out();
        const auto drained_after = std::chrono::steady_clock::now() - drain_start;
        if (c.idle_connection) {
            EXPECT_GE(drained_after, 1500ms);
            // The idle connection was still open when the grace ran out, and the upstream has to
            // see it end.
            idle->server.read_some(asio::buffer(&byte, 1), ec);
            EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        } else {
            // Half of the 60-second grace, so the exit cannot have waited for the deadline.
            EXPECT_LT(drained_after, 30s);
        }
    }
}

// Once shutdown has begun, further SIGINTs change nothing: the process still
// exits 0, whenever they land during the stop (a signal after the handlers
// are gone would kill it). Each run keeps signalling until the process ends.
TEST(Process, RepeatedSigintDuringShutdownExitsZero) {
    // Several runs, because the moment at which a signal meets the shutdown differs from one to
    // the next.
    for (int run = 0; run < 8; ++run) {
        auto p = ProxyProcess::start({{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"},
                              {"NO_COLOR", "1"}});
        // ThreadSanitizer's runtime may hold back a signal that lands just as
        // the main thread goes to sleep in epoll_wait; the first SIGINT is
        // sent again every 3 s until shutdown has begun (a repeat before
        // then is taken as the same request).
        bool stopping = false;
        // Seven attempts of 3 s each, 21 s at most, before the run is given up.
        for (int attempt = 0; attempt < 7 && !stopping; ++attempt) {
            ASSERT_TRUE(p->send_signal(SIGINT));
            stopping = p->wait_for_line("received SIGINT, shutting down", 3s).has_value();
        }
        ASSERT_TRUE(stopping) << p->out();
        // Two limits keep this loop finite if the process never ends: 20 seconds and 100000
        // signals.
        const auto give_up = std::chrono::steady_clock::now() + DEADLINE;
        for (int sent = 0; sent < 100000 && std::chrono::steady_clock::now() < give_up; ++sent) {
            if (!p->send_signal(SIGINT)) break;  // reaped
        }
        auto exit = p->wait_exit(DEADLINE);
        ASSERT_TRUE(exit) << p->out();
        // A signal of 0 means the process was not killed. This is checked apart from the exit
        // code, as a late SIGINT with its default action would show up here.
        EXPECT_EQ(exit->signal, 0) << "run " << run;
        EXPECT_EQ(exit->code, 0) << "run " << run;
        const std::string out = p->out();
        // Searches again from one character past the first match, so the shutdown line may appear
        // only once despite all the signals. The first match is certain, as the run has already
        // waited for that line.
        EXPECT_EQ(out.find("received SIGINT", out.find("received SIGINT") + 1), std::string::npos) << out;
    }
}

// SIGINT during a drain stops at once; a second SIGQUIT changes nothing.
TEST(Process, SigintDuringDrainStopsAtOnce) {
    asio::io_context io;
    // No grace is configured in this test, so the default of 30 seconds applies and appears in the
    // draining line.
    asio::ip::tcp::acceptor upstream(io, {asio::ip::address_v4::loopback(), 0});
    const std::string upstream_address = "127.0.0.1:" + std::to_string(upstream.local_endpoint().port());
    auto p = ProxyProcess::start({{"PROXY_DEFAULT_UPSTREAM", upstream_address},
                          {"NO_COLOR", "1"}});
    const std::uint16_t port = p->port();
    // Held open for the whole test so that the drain cannot finish by itself. Only the SIGINT can
    // end the process within the deadline.
    ForwardedPair idle = open_forwarded(io, upstream, port, "idle\n");

    ASSERT_TRUE(p->send_signal(SIGQUIT));
    // The signals that follow must arrive during the drain, so the test waits until it has been
    // announced.
    ASSERT_TRUE(p->wait_for_line("draining connections=1 grace_secs=30", DEADLINE)) << p->out();
    ASSERT_TRUE(p->send_signal(SIGQUIT));
    ASSERT_TRUE(p->send_signal(SIGINT));
    auto exit = p->wait_exit(DEADLINE);  // well inside the default 30-second grace
    ASSERT_TRUE(exit) << p->out();
    EXPECT_EQ(exit->code, 0);
    const std::string out = p->out();
    EXPECT_NE(out.find("received SIGINT, shutting down"), std::string::npos) << out;
    // The interrupted drain is reported as a SIGINT shutdown only.
    EXPECT_EQ(out.find("received SIGQUIT"), std::string::npos) << out;
    // The second SIGQUIT must not announce, and so not start, another drain.
    EXPECT_EQ(out.find("draining", out.find("draining") + 1), std::string::npos) << out;
    char byte;
    asio::error_code ec;
    // The upstream end confirms that the open connection was cut rather than left behind.
    idle.server.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace vellumgate
