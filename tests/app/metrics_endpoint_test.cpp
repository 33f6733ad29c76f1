/*
 * Runs the metrics endpoint on real loopback sockets and compares its replies byte for byte with
 * expected HTTP responses. The fixture renders the expected document from the same state and start
 * time that each MetricsServer gets, so both sides must agree exactly. Requests that get no
 * response are judged by their log line instead, which StdoutCapture collects by redirecting the
 * process's standard output. A capture therefore has to begin before the event that logs, and
 * finish() must come before the text is examined. The remaining tests cover stalled and silent
 * clients, failing accepts and the format check by promtool.
 */
#include "app/metrics_endpoint.hpp"

#include "app/metrics_view.hpp"

#include <unistd.h>

#include <asio.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "metrics/exposition.hpp"
#include "metrics/loopback_client.hpp"
#include "metrics/metrics_fixture.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using namespace vellumgate::testing;

constexpr const char* CREDENTIALS = "Basic dXNlcjpwYXNz";  // user:pass
constexpr const char* UNAUTHORIZED = "HTTP/1.1 401 Unauthorized\r\n"
                                     "WWW-Authenticate: Basic realm=\"metrics\"\r\n"
                                     "Content-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char* EXPOSITION_TYPE = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* TEXT_TYPE = "text/plain; charset=utf-8";
constexpr const char* HINT = "vellumgate\nmetrics at /metrics\n";

// Builds the complete expected reply. Content-Length comes from the full body even when head_only
// drops it, since a HEAD reply reports the size that GET would send: for HINT that is 31 in both
// cases.
std::string response(const std::string& status, const std::string& type, const std::string& body, bool head_only) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + (head_only ? "" : body);
}

// Sends the process's standard output to a file while alive, to read the
// log lines the endpoint writes. Whatever was not taken with finish() is
// passed on to the real standard output.
class StdoutCapture {
public:
    StdoutCapture() {
        // A writable array, because mkstemp replaces the X characters in place; path_ is copied
        // only after that.
        char path[] = "/tmp/vellumgate-metrics-log-XXXXXX";
        int fd = ::mkstemp(path);
        EXPECT_GE(fd, 0);
        path_ = path;
        // Text buffered before the capture must go to the real output, so it is flushed before
        // descriptor 1 is switched. The switch is made on the descriptor, so output from the
        // server's worker threads is caught too.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // Covers a test that leaves early through a failed ASSERT: standard output is restored and the
    // captured text is still printed. After finish() saved_ is -1 and nothing is left to do.
    ~StdoutCapture() {
        if (saved_ < 0) return;
        std::string text = finish();
        std::fwrite(text.data(), 1, text.size(), stdout);
    }

    // Ends the capture and returns its text. Call it at most once, as it closes saved_ and removes
    // the file.
    std::string finish() {
        // Flushed while descriptor 1 still points at the file; after the dup2 below, buffered text
        // would go to the real output and be lacking from the result.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        ::unlink(path_.c_str());
        return text.str();
    }

private:
    std::string path_;
    // The duplicate of the real standard output while a capture is active, otherwise -1.
    int saved_ = -1;
};

// serve_metrics on a real Runtime with two workers, on an ephemeral port.
class MetricsServer {
public:
    // The acceptor is already listening when the constructor returns, so a client may connect at
    // once: the kernel queues the connection until a worker accepts it.
    MetricsServer(std::shared_ptr<const ProxyState> state, std::optional<std::string> expected_authorization)
        : runtime_(2, 1) {
        asio::ip::tcp::acceptor acceptor(runtime_.worker(0), {asio::ip::address_v4::loopback(), 0});
        // Port and descriptor are read before the acceptor is moved into serve_metrics. The move
        // hands over the same descriptor, so the number stays valid for as long as the coroutine
        // keeps the socket open.
        port_ = acceptor.local_endpoint().port();
        listener_fd_ = acceptor.native_handle();
        asio::co_spawn(runtime_.worker(0),
                       serve_metrics(std::move(acceptor),
                                     std::make_shared<const MetricsView>(metrics_view(*state, START_TIME)),
                                     std::move(expected_authorization), runtime_),
                       asio::detached);
        runtime_.start();
    }
    ~MetricsServer() { runtime_.shutdown(); }

    std::uint16_t port() const { return port_; }
    // The listening socket, still owned by serve_metrics.
    int listener_fd() const { return listener_fd_; }

private:
    // Declared first because the constructor needs worker(0) to create the acceptor.
    Runtime runtime_;
    std::uint16_t port_ = 0;
    int listener_fd_ = -1;
};

class MetricsEndpoint : public ::testing::Test {
protected:
    // Failed requests are logged at DEBUG, so the metrics target is opened to that level while the
    // rest stays at warn. The global counters are set before document_ is rendered, and the tests
    // start their servers only after that.
    void SetUp() override {
        log::Filter filter;
        ASSERT_TRUE(log::Filter::parse("warn,vellumgate::metrics=debug", filter));
        log::init(filter, false);
        set_global_counters();
        state_ = std::make_shared<const ProxyState>(two_route_state(self_signed_leaf("a.tls.example", NOT_AFTER_2030)));
        document_ = render_metrics(metrics_view(*state_, START_TIME));
    }
    // Puts the info filter back so that the debug level does not carry over into later tests.
    void TearDown() override { log::init(log::Filter::info(), false); }

    std::shared_ptr<const ProxyState> state_;
    std::string document_;
};

// The table fixes the order of the checks. A wrong method gives 405 before path or credentials
// matter, as with DELETE /nowhere or a POST with a wrong password. Only /metrics asks for
// credentials; the hint at / stays open on the guarded server. A query string is ignored, but
// /metrics/ and /Metrics are other paths.
TEST_F(MetricsEndpoint, AnswersByMethodPathAndCredentials) {
    MetricsServer open(state_, std::nullopt);
    MetricsServer guarded(state_, CREDENTIALS);
    // Ends in its own CR LF, so a request adds just one more CR LF to close the head.
    const std::string auth = std::string("Authorization: ") + CREDENTIALS + "\r\n";
    const std::string metrics = response("200 OK", EXPOSITION_TYPE, document_, false);
    const std::string hint = response("200 OK", TEXT_TYPE, HINT, false);
    const std::string not_found = response("404 Not Found", TEXT_TYPE, "", false);
    const std::string not_allowed = response("405 Method Not Allowed", EXPOSITION_TYPE, "", false);
    struct Case {
        const MetricsServer& server;
        std::string request;
        std::string reply;
    };
    // Credentials must match exactly, including the case of Basic and the single space after it,
    // while the header name ignores case and blanks around the value are dropped. If the header
    // occurs twice the first one decides: wrong then right is refused, right then wrong is served.
    // The request sent behind GET / gets no reply, because the connection closes after one
    // response.
    const Case cases[] = {
        {open, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", metrics},
        {open, "HEAD /metrics HTTP/1.1\r\n\r\n", response("200 OK", EXPOSITION_TYPE, document_, true)},
        {open, "GET / HTTP/1.1\r\n\r\n", hint},
        {open, "HEAD / HTTP/1.1\r\n\r\n", response("200 OK", TEXT_TYPE, HINT, true)},
        {open, "GET /metrics?name[]=vellumgate_up HTTP/1.1\r\n\r\n", metrics},
        {open, "GET /?x HTTP/1.1\r\n\r\n", hint},
        {open, "get /metrics HTTP/1.1\r\n\r\n", metrics},
        {open, "GET /metrics/ HTTP/1.1\r\n\r\n", not_found},
        {open, "GET /Metrics HTTP/1.1\r\n\r\n", not_found},
        {open, "GET\r\n\r\n", not_found},
        {open, "GET / HTTP/1.1\r\n\r\nPOST /metrics HTTP/1.1\r\n\r\n", hint},
        {open, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", not_allowed},
        {open, "DELETE /nowhere HTTP/1.1\r\n\r\n", not_allowed},
        {guarded, "GET /metrics HTTP/1.1\r\n" + auth + "\r\n", metrics},
        {guarded, "HEAD /metrics HTTP/1.1\r\n" + auth + "\r\n", response("200 OK", EXPOSITION_TYPE, document_, true)},
        {guarded, "GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", metrics},
        {guarded, "GET / HTTP/1.1\r\n\r\n", hint},
        {guarded, "POST /metrics HTTP/1.1\r\nAuthorization: Basic d3Jvbmc6d3Jvbmc=\r\n\r\n", not_allowed},
        {guarded, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", UNAUTHORIZED},
        {guarded, "HEAD /metrics HTTP/1.1\r\n\r\n", UNAUTHORIZED},
        {guarded, "GET /metrics HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNx\r\n\r\n", UNAUTHORIZED},
        {guarded, "GET /metrics HTTP/1.1\r\nAuthorization: basic dXNlcjpwYXNz\r\n\r\n", UNAUTHORIZED},
        {guarded, "GET /metrics HTTP/1.1\r\nAuthorization: Basic  dXNlcjpwYXNz\r\n\r\n", UNAUTHORIZED},
        {guarded, "GET /metrics HTTP/1.1\r\nAuthorization: Bearer dXNlcjpwYXNz\r\n\r\n", UNAUTHORIZED},
        {guarded, "GET /metrics HTTP/1.1\r\nAUTHORIZATION   :   Basic dXNlcjpwYXNz  \r\n\r\n", metrics},
        {guarded, "GET /metrics HTTP/1.1\r\nauthorization:Basic dXNlcjpwYXNz\r\n\r\n", metrics},
        {guarded, "GET /metrics HTTP/1.1\r\nAuthorization: Basic eDp5\r\n" + auth + "\r\n", UNAUTHORIZED},
        {guarded, "GET /metrics HTTP/1.1\r\n" + auth + "Authorization: Basic eDp5\r\n\r\n", metrics},
        {guarded, "GET /metrics/ HTTP/1.1\r\n" + auth + "\r\n", not_found},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Reply reply = exchange(c.server.port(), c.request);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, c.reply);
    }
}

TEST_F(MetricsEndpoint, HeadArrivingInPiecesIsAnsweredTheSame) {
    MetricsServer server(state_, CREDENTIALS);
    const std::string request = std::string("GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: ") + CREDENTIALS +
                                "\r\nAccept: */*\r\n\r\n";
    const std::string expected = response("200 OK", EXPOSITION_TYPE, document_, false);
    // The first split cuts at line ends: the request line takes 23 bytes with its CR LF, the Host
    // line the next 9, and the rest starts at 32.
    const std::vector<std::string> splits[] = {
        {request.substr(0, 23), request.substr(23, 9), request.substr(32)},
        [&] {  // every CR LF on its own, the final CR LF CR LF split in two
            std::vector<std::string> pieces;
            std::size_t from = 0;
            // The step searches from the updated position. At the closing CR LF CR LF the second
            // match lies right at from, so an empty piece goes in before the last CR LF. No tail
            // is lost, since the request ends in CR LF.
            for (std::size_t at = request.find("\r\n"); at != std::string::npos; at = request.find("\r\n", from)) {
                pieces.push_back(request.substr(from, at - from));
                pieces.push_back("\r\n");
                from = at + 2;
            }
            return pieces;
        }(),
        [&] {
            std::vector<std::string> bytes;
            for (char c : request) bytes.emplace_back(1, c);
            return bytes;
        }(),
    };
    for (const auto& pieces : splits) {
        Client client(server.port());
        for (const std::string& piece : pieces) ASSERT_TRUE(client.send(piece));
        Reply reply = client.read_to_end();
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, expected) << pieces.size() << " pieces";
    }
}

// A head is complete only at an empty line ended by CR LF, so LF-only heads count as unfinished
// however many blank lines they hold. Such connections are closed without a single byte in reply,
// and the reason appears only in the log.
TEST_F(MetricsEndpoint, IncompleteOrOversizedHeadsGetNoResponse) {
    MetricsServer server(state_, std::nullopt);
    const std::string closed_early = "metrics request failed: connection closed before the request head was complete";
    const std::string too_large = "metrics request failed: request head exceeds 8192 bytes";
    // Both this line and the padding line are 22 bytes long, so the loop stops at 410 lines, or
    // 9020 bytes, well past the limit of 8192.
    std::string lf_lines = "GET /metrics HTTP/1.1\n";
    while (lf_lines.size() < 9000) lf_lines += "X-Padding: 0123456789\n";
    struct Case {
        std::string name;
        std::string bytes;
        // Closes only the sending side: the server sees the end of the stream while the client can
        // still read up to the server's close.
        bool shutdown_write;
        std::string log;
    };
    // The head with the long X header begins with 19 bytes before its padding, hence 9000 - 19 to
    // make exactly 9000.
    const Case cases[] = {
        {"nothing, then end of stream", "", true, closed_early},
        {"LF-only head, then end of stream", "GET / HTTP/1.1\nHost: x\n\n", true, closed_early},
        {"head missing its last CR LF", "GET / HTTP/1.1\r\nHost: x\r\n", true, closed_early},
        {"9000 bytes without an empty line", "GET / HTTP/1.1\r\nX: " + std::string(9000 - 19, 'a'), false, too_large},
        {"9000 bytes of LF-only lines", lf_lines, false, too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture capture;
        Client client(server.port());
        client.send(c.bytes);  // may fail part-way once the server gives up
        if (c.shutdown_write) client.shutdown_write();
        Reply reply = client.read_to_end();
        // The client's own address as the server sees it, which ties the log line to this
        // connection.
        const std::string peer = "127.0.0.1:" + std::to_string(client.local_port());
        // Taken once the client has seen the connection end, so the server has to write its log
        // line before closing.
        const std::string logged = capture.finish();
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
        EXPECT_NE(logged.find(" DEBUG vellumgate::metrics: " + c.log + " peer=" + peer + "\n"), std::string::npos)
            << logged;
    }
}

// Sixteen unfinished heads against two workers: if a waiting request occupied its worker, the
// seventeenth client would get no answer.
TEST_F(MetricsEndpoint, StalledClientsDoNotHoldUpOthers) {
    MetricsServer server(state_, std::nullopt);
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 16; ++i) {
        stalled.push_back(std::make_unique<Client>(server.port()));
        // Stops in the middle of the Host line, so that the later piece completes both the header
        // and the head.
        ASSERT_TRUE(stalled.back()->send("GET /metrics HTTP/1.1\r\nHost:"));
    }
    EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").bytes, response("200 OK", TEXT_TYPE, HINT, false));
    // The stalled heads complete later and are answered in full.
    for (auto& client : stalled) {
        ASSERT_TRUE(client->send(" x\r\n\r\n"));
        EXPECT_EQ(client->read_to_end().bytes, response("200 OK", EXPOSITION_TYPE, document_, false));
    }
}

// Slow: waits out the whole ten-second limit for the request head.
TEST_F(MetricsEndpoint, SilentClientIsDisconnectedAfterTenSeconds) {
    MetricsServer server(state_, std::nullopt);
    StdoutCapture capture;
    Client client(server.port());
    // Waits longer than the limit so that the server, not the client's own deadline, ends the
    // read.
    Reply reply = client.read_to_end(20s);
    const std::string peer = "127.0.0.1:" + std::to_string(client.local_port());
    const std::string logged = capture.finish();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    // The lower bound shows that the client got its full time, the upper one leaves five seconds
    // for a slow machine.
    EXPECT_GE(reply.elapsed, REQUEST_HEAD_TIMEOUT);
    EXPECT_LT(reply.elapsed, REQUEST_HEAD_TIMEOUT + 5s);
    EXPECT_NE(logged.find(" DEBUG vellumgate::metrics: metrics request failed: timed out reading request peer=" +
                          peer + "\n"),
              std::string::npos)
        << logged;
}

// Microseconds since the epoch from a log line's leading RFC 3339 stamp.
long long stamp_micros(const std::string& line) {
    std::tm tm{};
    int micros = 0;
    // All seven fields must convert. %d reads decimal even with leading zeros, so a month of 08 is
    // 8 and a fraction of 000123 is 123 microseconds.
    EXPECT_EQ(std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                          &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros),
              7)
        << line;
    // struct tm counts years from 1900 and months from 0, so January 2030 becomes 130 and 0.
    // timegm then reads the fields as UTC, whatever the local time zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<long long>(timegm(&tm)) * 1'000'000 + micros;
}

TEST_F(MetricsEndpoint, FailedAcceptsAreLoggedAndRetriedAfterAPause) {
    MetricsServer server(state_, std::nullopt);
    // Shutting a listening socket down makes every accept on it fail (EINVAL)
    // while serve_metrics still owns it.
    StdoutCapture capture;
    // Goes through the bare descriptor because the acceptor itself now belongs to the coroutine.
    // shutdown leaves the descriptor open, so its number cannot be reused by another file.
    ASSERT_EQ(::shutdown(server.listener_fd(), SHUT_RDWR), 0);
    const std::string warning = " WARN vellumgate::metrics: metrics accept failed: Invalid argument";
    std::vector<std::string> lines;
    // Gives up after 300 polls, about three seconds of sleeping, and stops early once three
    // warnings are there.
    for (int polls = 0; polls < 300 && lines.size() < 3; ++polls) {
        std::this_thread::sleep_for(10ms);  // polling for the log lines, bounded by the count
        // Opens the capture file through descriptor 1. On Linux this is a fresh open with its own
        // offset, so reading from the start does not disturb the log's writes.
        std::ifstream in("/proc/self/fd/1");
        // Each poll reads the whole file again, so lines found earlier would be counted twice.
        lines.clear();
        for (std::string line; std::getline(in, line);) {
            if (line.find(warning) != std::string::npos) lines.push_back(line);
        }
    }
    // The result is dropped on purpose: the expected warnings need not reach the real output.
    capture.finish();
    ASSERT_GE(lines.size(), 3u);
    for (const std::string& line : lines) EXPECT_TRUE(line.ends_with(warning)) << line;  // no fields
    // Three lines give at least two gaps, and each must be 50 milliseconds or more. Without a
    // pause the failing accept would spin and the stamps would lie almost together.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_GE(stamp_micros(lines[i]) - stamp_micros(lines[i - 1]), 50'000) << lines[i - 1] << "\n" << lines[i];
    }
}

TEST_F(MetricsEndpoint, ServedDocumentsPassPromtool) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    }
    // Labels holding a quote, a backslash and a newline, which the text format must escape, and
    // others with UTF-8 text beyond ASCII.
    ProxyState awkward;
    awkward.routes.push_back(passthrough_route(0, SniMatcher::exact("q\"b\\s\nl.example"), "up\"st\\r\n:1"));
    awkward.routes.push_back(terminate_route(1, SniMatcher::suffix(".bücher.example"), "日本:443",
                                             resolver_for(self_signed_leaf("x.bücher.example", NOT_AFTER_2031))));
    awkward.routes.push_back(passthrough_route(2, SniMatcher::any(), "[::1]:80"));
    const std::pair<std::string, std::shared_ptr<const ProxyState>> states[] = {
        {"two routes", state_},
        {"no routes", std::make_shared<const ProxyState>()},
        {"escaped and non-ASCII labels", std::make_shared<const ProxyState>(std::move(awkward))},
    };
    for (const auto& [name, state] : states) {
        SCOPED_TRACE(name);
        MetricsServer server(state, std::nullopt);
        Reply reply = exchange(server.port(), "GET /metrics HTTP/1.1\r\n\r\n");
        const auto body_at = reply.bytes.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos);
        // Skips the four bytes of the empty line that ends the head.
        const std::string body = reply.bytes.substr(body_at + 4);
        // Compared first, so that promtool's verdict holds for the rendered document and not for
        // something altered on the way.
        ASSERT_EQ(body, render_metrics(metrics_view(*state, START_TIME)));
        PromtoolResult check = promtool_check_metrics(body);
        EXPECT_EQ(check.exit_status, 0) << check.output;
        // promtool must also stay silent, so a mere remark fails the test even when the exit
        // status is 0.
        EXPECT_EQ(check.output, "");
    }
}

}  // namespace
}  // namespace vellumgate
