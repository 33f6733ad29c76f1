// The real binary: the endpoint started by the process itself serves counters
// that move with real connections.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"
#include "support/proxy_process.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using namespace vellumgate::testing;

std::string body_of(const std::string& reply) {
    auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(MetricsProcess, RealScrapeShowsEveryFamilyAndLiveCounters) {
    const std::uint64_t before = now_seconds();
    auto proxy = ProxyProcess::start({
        {"NO_COLOR", "1"},
        {"VELLUMGATE_LOG", "info"},
        {"METRICS_LISTEN", "127.0.0.1:0"},
        {"METRICS_BASIC_AUTH", "scraper:s3cr:et"},
        {"ROUTE_0_SNI", "pass.example"},
        {"ROUTE_0_MODE", "passthrough"},
        {"ROUTE_0_UPSTREAM", "127.0.0.1:9"},
    });
    auto metrics_line = proxy->wait_for_line("Prometheus metrics on /metrics", 0s);
    ASSERT_TRUE(metrics_line) << proxy->output();
    EXPECT_NE(metrics_line->find(" auth=\"basic\""), std::string::npos) << *metrics_line;
    const std::uint16_t proxy_port = proxy->port();
    const std::uint16_t metrics_port = proxy->metrics_port();
    ASSERT_NE(metrics_port, 0);
    const std::uint64_t after = now_seconds();

    // One connection that is not TLS, refused for lack of a default upstream.
    EXPECT_TRUE(exchange(proxy_port, "hello, not TLS\r\n\r\n").closed);

    const std::string authorized = "GET /metrics HTTP/1.1\r\nAuthorization: Basic c2NyYXBlcjpzM2NyOmV0\r\n\r\n";
    std::string document;
    for (int tries = 0; tries < 250 && document.find("\nvellumgate_rejected_total 1\n") == std::string::npos;
         ++tries) {
        // The counter moves after the client has seen its close, and the
        // process announces no event for it: poll the endpoint, bounded by
        // the count.
        if (tries) std::this_thread::sleep_for(20ms);
        document = body_of(exchange(metrics_port, authorized).bytes);
    }

    std::vector<std::string> families;
    std::istringstream in(document);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("# TYPE ")) families.push_back(line.substr(7));
    }
    const std::vector<std::string> expected_families = {
        "vellumgate_build_info gauge",
        "vellumgate_up gauge",
        "vellumgate_start_time_seconds gauge",
        "vellumgate_routes gauge",
        "vellumgate_connections_total counter",
        "vellumgate_not_tls_total counter",
        "vellumgate_hello_errors_total counter",
        "vellumgate_unmatched_total counter",
        "vellumgate_default_forwards_total counter",
        "vellumgate_rejected_total counter",
        "vellumgate_upstream_errors_total counter",
        "vellumgate_default_bytes_in_total counter",
        "vellumgate_default_bytes_out_total counter",
        "vellumgate_route_info gauge",
        "vellumgate_route_connections_total counter",
        "vellumgate_route_handshakes_total counter",
        "vellumgate_route_handshake_errors_total counter",
        "vellumgate_route_upstream_errors_total counter",
        "vellumgate_route_bytes_in_total counter",
        "vellumgate_route_bytes_out_total counter",
        "vellumgate_sign_requests_total counter",
        "vellumgate_sign_errors_total counter",
        "vellumgate_cert_refreshes_total counter",
        "vellumgate_cert_refresh_errors_total counter",
        "vellumgate_cert_rotations_total counter",
        "vellumgate_sign_duration_seconds histogram",
        "vellumgate_cert_not_after_seconds gauge",
        "vellumgate_open_connections gauge",
        "vellumgate_idle_timeouts_total counter",
        "vellumgate_upstream_connect_timeouts_total counter",
    };
    EXPECT_EQ(families, expected_families);
    for (const char* sample : {
             "\nvellumgate_routes 1\n",
             "\nvellumgate_connections_total 1\n",
             "\nvellumgate_not_tls_total 1\n",
             "\nvellumgate_rejected_total 1\n",
             "\nvellumgate_route_info{route=\"0\",sni=\"pass.example\",mode=\"passthrough\",upstream=\"127.0.0.1:9\","
             "certificate_id=\"\"} 1\n",
             "\nvellumgate_route_connections_total{route=\"0\",sni=\"pass.example\"} 0\n",
         }) {
        EXPECT_NE(document.find(sample), std::string::npos) << sample << document;
    }
    const std::string start_key = "\nvellumgate_start_time_seconds ";
    auto start_at = document.find(start_key);
    ASSERT_NE(start_at, std::string::npos);
    const std::uint64_t start_time = std::stoull(document.substr(start_at + start_key.size()));
    EXPECT_GE(start_time, before);
    EXPECT_LE(start_time, after);

    EXPECT_EQ(exchange(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n").bytes,
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"metrics\"\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");

    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
        PromtoolResult check = promtool_check_metrics(document);
        EXPECT_EQ(check.exit_status, 0) << check.output;
        EXPECT_EQ(check.output, "");
    }

    ASSERT_TRUE(proxy->send_signal(SIGINT));
    auto exit = proxy->wait_exit(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    // The password never reaches the log.
    EXPECT_EQ(proxy->out().find("s3cr:et"), std::string::npos);
    EXPECT_EQ(proxy->out().find("c2NyYXBlcjpzM2NyOmV0"), std::string::npos);
}

}  // namespace
}  // namespace vellumgate
