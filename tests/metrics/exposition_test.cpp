/*
 * Checks the Prometheus text that render_metrics produces from a metrics_view of a ProxyState.
 * Route samples come from the state passed in, while connection totals live outside it, which is
 * why the two whole-document tests call set_global_counters first. Those two compare byte for byte
 * with golden text made of a shared head and a tail per case. The other rendering tests build a
 * small state and search the output for particular lines, and the last one calls the label
 * escaping function directly.
 */
#include "metrics/exposition.hpp"

#include "app/metrics_view.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "metrics_fixture.hpp"

namespace vellumgate {

namespace {

using namespace vellumgate::testing;

// Everything up to and including the global counters; shared by both goldens
// (the route count differs).
std::string globals_block(int routes) {
    // The raw literal is split around the route count, and its second half begins with the line
    // feed that ends that sample. Order, spacing and help wording are all part of the expectation,
    // so adding, renaming or moving a metric means editing this text. The numbers have to agree
    // with what set_global_counters stores and with START_TIME.
    return R"(# HELP vellumgate_build_info Build information as labels (value is always 1)
# TYPE vellumgate_build_info gauge
vellumgate_build_info{version="1.0.1"} 1
# HELP vellumgate_up 1 while the proxy process is running
# TYPE vellumgate_up gauge
vellumgate_up 1
# HELP vellumgate_start_time_seconds Process start time, unix epoch seconds
# TYPE vellumgate_start_time_seconds gauge
vellumgate_start_time_seconds 1765778400
# HELP vellumgate_routes Configured routes
# TYPE vellumgate_routes gauge
vellumgate_routes )" + std::to_string(routes) + R"(
# HELP vellumgate_connections_total TCP connections accepted
# TYPE vellumgate_connections_total counter
vellumgate_connections_total 11
# HELP vellumgate_not_tls_total Accepted connections that did not begin with a TLS ClientHello
# TYPE vellumgate_not_tls_total counter
vellumgate_not_tls_total 2
# HELP vellumgate_hello_errors_total Connections dropped before a usable ClientHello arrived
# TYPE vellumgate_hello_errors_total counter
vellumgate_hello_errors_total 1
# HELP vellumgate_unmatched_total TLS connections no route matched
# TYPE vellumgate_unmatched_total counter
vellumgate_unmatched_total 3
# HELP vellumgate_default_forwards_total Connections raw-forwarded to the default upstream
# TYPE vellumgate_default_forwards_total counter
vellumgate_default_forwards_total 4
# HELP vellumgate_rejected_total Unmatched connections closed (no default upstream configured)
# TYPE vellumgate_rejected_total counter
vellumgate_rejected_total 5
# HELP vellumgate_upstream_errors_total Failures connecting to the default upstream
# TYPE vellumgate_upstream_errors_total counter
vellumgate_upstream_errors_total 6
# HELP vellumgate_default_bytes_in_total Bytes copied client to default upstream
# TYPE vellumgate_default_bytes_in_total counter
vellumgate_default_bytes_in_total 7000
# HELP vellumgate_default_bytes_out_total Bytes copied default upstream to client
# TYPE vellumgate_default_bytes_out_total counter
vellumgate_default_bytes_out_total 8000
)";
}

// Route metrics keep their HELP and TYPE lines even when there is no route to sample. The last
// three metrics are global and do have samples, but they are rendered after the route metrics, so
// they belong to both tails and not to globals_block.
constexpr const char* NO_ROUTES_TAIL = R"(# HELP vellumgate_route_info Route configuration as labels (value is always 1)
# TYPE vellumgate_route_info gauge
# HELP vellumgate_route_connections_total Connections routed here
# TYPE vellumgate_route_connections_total counter
# HELP vellumgate_route_handshakes_total TLS handshakes completed
# TYPE vellumgate_route_handshakes_total counter
# HELP vellumgate_route_handshake_errors_total TLS handshakes that failed
# TYPE vellumgate_route_handshake_errors_total counter
# HELP vellumgate_route_upstream_errors_total Failures connecting to the upstream
# TYPE vellumgate_route_upstream_errors_total counter
# HELP vellumgate_route_bytes_in_total Bytes copied client to upstream
# TYPE vellumgate_route_bytes_in_total counter
# HELP vellumgate_route_bytes_out_total Bytes copied upstream to client
# TYPE vellumgate_route_bytes_out_total counter
# HELP vellumgate_sign_requests_total Remote signature requests sent to the signer
# TYPE vellumgate_sign_requests_total counter
# HELP vellumgate_sign_errors_total Remote signature requests that failed
# TYPE vellumgate_sign_errors_total counter
# HELP vellumgate_cert_refreshes_total Certificate re-queries that returned a chain
# TYPE vellumgate_cert_refreshes_total counter
# HELP vellumgate_cert_refresh_errors_total Certificate re-queries that failed
# TYPE vellumgate_cert_refresh_errors_total counter
# HELP vellumgate_cert_rotations_total Refreshes that swapped in a new certificate
# TYPE vellumgate_cert_rotations_total counter
# HELP vellumgate_sign_duration_seconds Remote signature request latency, successful or not
# TYPE vellumgate_sign_duration_seconds histogram
# HELP vellumgate_cert_not_after_seconds notAfter of the certificate currently served, unix epoch seconds
# TYPE vellumgate_cert_not_after_seconds gauge
# HELP vellumgate_open_connections Client connections open now
# TYPE vellumgate_open_connections gauge
vellumgate_open_connections 12
# HELP vellumgate_idle_timeouts_total Connections closed after IDLE_TIMEOUT_SECS without traffic
# TYPE vellumgate_idle_timeouts_total counter
vellumgate_idle_timeouts_total 13
# HELP vellumgate_upstream_connect_timeouts_total Upstream connects abandoned at UPSTREAM_CONNECT_TIMEOUT_MS
# TYPE vellumgate_upstream_connect_timeouts_total counter
vellumgate_upstream_connect_timeouts_total 14
)";

// "@ID@" stands for the served leaf's certificate id.
constexpr const char* TWO_ROUTES_TAIL = R"(# HELP vellumgate_route_info Route configuration as labels (value is always 1)
# TYPE vellumgate_route_info gauge
vellumgate_route_info{route="0",sni="pass.example",mode="passthrough",upstream="127.0.0.1:8080",certificate_id=""} 1
vellumgate_route_info{route="1",sni="*.tls.example",mode="terminate",upstream="127.0.0.1:9090",certificate_id="@ID@"} 1
# HELP vellumgate_route_connections_total Connections routed here
# TYPE vellumgate_route_connections_total counter
vellumgate_route_connections_total{route="0",sni="pass.example"} 3
vellumgate_route_connections_total{route="1",sni="*.tls.example"} 5
# HELP vellumgate_route_handshakes_total TLS handshakes completed
# TYPE vellumgate_route_handshakes_total counter
vellumgate_route_handshakes_total{route="0",sni="pass.example"} 0
vellumgate_route_handshakes_total{route="1",sni="*.tls.example"} 4
# HELP vellumgate_route_handshake_errors_total TLS handshakes that failed
# TYPE vellumgate_route_handshake_errors_total counter
vellumgate_route_handshake_errors_total{route="0",sni="pass.example"} 0
vellumgate_route_handshake_errors_total{route="1",sni="*.tls.example"} 1
# HELP vellumgate_route_upstream_errors_total Failures connecting to the upstream
# TYPE vellumgate_route_upstream_errors_total counter
vellumgate_route_upstream_errors_total{route="0",sni="pass.example"} 1
vellumgate_route_upstream_errors_total{route="1",sni="*.tls.example"} 0
# HELP vellumgate_route_bytes_in_total Bytes copied client to upstream
# TYPE vellumgate_route_bytes_in_total counter
vellumgate_route_bytes_in_total{route="0",sni="pass.example"} 100
vellumgate_route_bytes_in_total{route="1",sni="*.tls.example"} 1234
# HELP vellumgate_route_bytes_out_total Bytes copied upstream to client
# TYPE vellumgate_route_bytes_out_total counter
vellumgate_route_bytes_out_total{route="0",sni="pass.example"} 200
vellumgate_route_bytes_out_total{route="1",sni="*.tls.example"} 5678
# HELP vellumgate_sign_requests_total Remote signature requests sent to the signer
# TYPE vellumgate_sign_requests_total counter
vellumgate_sign_requests_total{route="0",sni="pass.example"} 0
vellumgate_sign_requests_total{route="1",sni="*.tls.example"} 3
# HELP vellumgate_sign_errors_total Remote signature requests that failed
# TYPE vellumgate_sign_errors_total counter
vellumgate_sign_errors_total{route="0",sni="pass.example"} 0
vellumgate_sign_errors_total{route="1",sni="*.tls.example"} 1
# HELP vellumgate_cert_refreshes_total Certificate re-queries that returned a chain
# TYPE vellumgate_cert_refreshes_total counter
vellumgate_cert_refreshes_total{route="0",sni="pass.example"} 0
vellumgate_cert_refreshes_total{route="1",sni="*.tls.example"} 2
# HELP vellumgate_cert_refresh_errors_total Certificate re-queries that failed
# TYPE vellumgate_cert_refresh_errors_total counter
vellumgate_cert_refresh_errors_total{route="0",sni="pass.example"} 0
vellumgate_cert_refresh_errors_total{route="1",sni="*.tls.example"} 1
# HELP vellumgate_cert_rotations_total Refreshes that swapped in a new certificate
# TYPE vellumgate_cert_rotations_total counter
vellumgate_cert_rotations_total{route="0",sni="pass.example"} 0
vellumgate_cert_rotations_total{route="1",sni="*.tls.example"} 1
# HELP vellumgate_sign_duration_seconds Remote signature request latency, successful or not
# TYPE vellumgate_sign_duration_seconds histogram
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="0.0005"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="0.001"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="0.0025"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="0.005"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="0.01"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="0.025"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="0.05"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="0.1"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="0.25"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="0.5"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="1"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="2.5"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="5"} 0
vellumgate_sign_duration_seconds_bucket{route="0",sni="pass.example",le="+Inf"} 0
vellumgate_sign_duration_seconds_sum{route="0",sni="pass.example"} 0.000000
vellumgate_sign_duration_seconds_count{route="0",sni="pass.example"} 0
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="0.0005"} 0
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="0.001"} 1
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="0.0025"} 1
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="0.005"} 1
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="0.01"} 1
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="0.025"} 1
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="0.05"} 1
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="0.1"} 1
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="0.25"} 1
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="0.5"} 1
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="1"} 1
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="2.5"} 1
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="5"} 2
vellumgate_sign_duration_seconds_bucket{route="1",sni="*.tls.example",le="+Inf"} 3
vellumgate_sign_duration_seconds_sum{route="1",sni="*.tls.example"} 9.000700
vellumgate_sign_duration_seconds_count{route="1",sni="*.tls.example"} 3
# HELP vellumgate_cert_not_after_seconds notAfter of the certificate currently served, unix epoch seconds
# TYPE vellumgate_cert_not_after_seconds gauge
vellumgate_cert_not_after_seconds{route="1",sni="*.tls.example"} 1893456000
# HELP vellumgate_open_connections Client connections open now
# TYPE vellumgate_open_connections gauge
vellumgate_open_connections 12
# HELP vellumgate_idle_timeouts_total Connections closed after IDLE_TIMEOUT_SECS without traffic
# TYPE vellumgate_idle_timeouts_total counter
vellumgate_idle_timeouts_total 13
# HELP vellumgate_upstream_connect_timeouts_total Upstream connects abandoned at UPSTREAM_CONNECT_TIMEOUT_MS
# TYPE vellumgate_upstream_connect_timeouts_total counter
vellumgate_upstream_connect_timeouts_total 14
)";

// Works on its own copy of the text, so the golden constant passed in stays as it is. The search
// string must not be empty, since an empty string is found at any position and the loop would not
// end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the search string
    // is not replaced again. Replacing X by XX in "aXbX" changes index 1, resumes at 3, finds the
    // next X at 4 and ends with "aXXbXX".
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// The first line of `doc` that starts with `prefix`, or "" when none does.
std::string line_starting(const std::string& doc, const std::string& prefix) {
    std::istringstream in(doc);
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. The returned line has lost its line feed, and expectations compared with
        // it must leave it out too.
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
}

// An empty state must still announce the route metrics, so a scraper learns their types before any
// route exists.
TEST(Exposition, NoRoutesHasEveryHeaderAndNoRouteSamples) {
    set_global_counters();
    EXPECT_EQ(render_metrics(metrics_view(ProxyState{}, START_TIME)), globals_block(0) + NO_ROUTES_TAIL);
}

// Covers a passthrough route beside a terminating one. The passthrough route has an empty
// certificate_id and no expiry sample, yet still reports zeros for its signing counters and
// histogram. Histogram buckets are cumulative: for route 1 the count reaches 1 at 0.001, 2 at 5
// and 3 at +Inf, and that last figure equals the _count sample. Hence one request took more than
// 0.0005 and at most 0.001 seconds, one between 2.5 and 5, and one longer than 5.
TEST(Exposition, TwoRoutesMatchGoldenDocument) {
    set_global_counters();
    auto leaf = self_signed_leaf("a.tls.example", NOT_AFTER_2030);
    // The id is computed from the leaf at run time, which is why the golden text carries a
    // placeholder. It must be taken before the leaf is moved into the state on the next line.
    const std::string id = expected_certificate_id(leaf);
    ProxyState state = two_route_state(std::move(leaf));
    EXPECT_EQ(render_metrics(metrics_view(state, START_TIME)), globals_block(2) + replace_all(TWO_ROUTES_TAIL, "@ID@", id));
}

// Swapping the certificate in a live resolver must show up in the next rendering, without the
// route or the state being rebuilt.
TEST(Exposition, ServedCertificateIsReadAtEveryCall) {
    auto first = self_signed_leaf("a.tls.example", NOT_AFTER_2030);
    auto second = self_signed_leaf("a.tls.example", NOT_AFTER_2031);
    // Both ids are computed up front, because each leaf is moved away later in the test.
    const std::string first_id = expected_certificate_id(first);
    const std::string second_id = expected_certificate_id(second);
    // The leaves share a host name and differ in expiry. If their ids were equal, the comparison
    // after the swap could not tell a fresh id from a stale one.
    ASSERT_NE(first_id, second_id);
    ProxyState state = two_route_state(std::move(first));
    // Ends just after the opening quote of certificate_id. The same string serves as the search
    // prefix and as the start of the expected line, so a missing line, returned as "", fails the
    // comparison as well.
    const std::string info = R"(vellumgate_route_info{route="1",sni="*.tls.example",mode="terminate",)"
                             R"(upstream="127.0.0.1:9090",certificate_id=")";
    const std::string expiry = R"(vellumgate_cert_not_after_seconds{route="1",sni="*.tls.example"} )";

    std::string doc = render_metrics(metrics_view(state, START_TIME));
    EXPECT_EQ(line_starting(doc, info), info + first_id + "\"} 1");
    EXPECT_EQ(line_starting(doc, expiry), expiry + std::to_string(NOT_AFTER_2030));

    // Only the chain is filled in, with the leaf as its sole entry; this rendering needs nothing
    // else from the key.
    auto key = std::make_shared<CertifiedKey>();
    key->chain.push_back(std::move(second));
    // Index 1 is the terminating route, the one whose labels the two prefixes above spell out.
    state.routes[1].resolver->swap(std::move(key));
    // A new view is taken from the same state object, so any difference from the first document
    // comes from the swap.
    doc = render_metrics(metrics_view(state, START_TIME));
    EXPECT_EQ(line_starting(doc, info), info + second_id + "\"} 1");
    EXPECT_EQ(line_starting(doc, expiry), expiry + std::to_string(NOT_AFTER_2031));
}

TEST(Exposition, UnparsableLeafKeepsItsIdAndDropsOnlyTheExpiryLine) {
    // Bytes that cannot be read as a certificate. The id can still be computed from them, whereas
    // the expiry has to be parsed out.
    const std::vector<std::uint8_t> junk{0x30, 0x03, 0x02, 0x01, 0x05};
    ProxyState state;
    // The route is numbered 7 although it sits at index 0, so the expected label shows that the
    // number comes from the route and not from its position in the vector.
    state.routes.push_back(terminate_route(7, SniMatcher::any(), "10.0.0.1:1", resolver_for(junk)));
    const std::string doc = render_metrics(metrics_view(state, START_TIME));
    EXPECT_NE(doc.find(R"(vellumgate_route_info{route="7",sni="*",mode="terminate",upstream="10.0.0.1:1",certificate_id=")" +
                       expected_certificate_id(junk) + "\"} 1\n"),
              std::string::npos);
    // The TYPE line followed directly by the next metric's HELP line proves two things at once:
    // the expiry header is still written, and no sample stands beneath it.
    EXPECT_NE(doc.find("# TYPE vellumgate_cert_not_after_seconds gauge\n# HELP vellumgate_open_connections"),
              std::string::npos)
        << doc;
}

TEST(Exposition, LabelValuesEscapeQuoteBackslashAndLineFeedOnly) {
    // The two label fields hold the text expected between the quotes, already escaped; the other
    // two are the raw inputs.
    struct Case {
        SniMatcher sni;
        std::string upstream;
        std::string sni_label;
        std::string upstream_label;
    };
    // A quote, a backslash and a line feed each gain a backslash, with the line feed turning into
    // the letter n. Other bytes pass through, including UTF-8 text and, in the last row, a
    // carriage return and a tab. The matchers also have their own notation: a suffix of
    // ".bücher.example" is shown as "*.bücher.example" and any() as "*".
    const Case cases[] = {
        {SniMatcher::exact("q\"uote.example"), "h:1", R"(q\"uote.example)", "h:1"},
        {SniMatcher::exact("back\\slash.example"), "h:1", R"(back\\slash.example)", "h:1"},
        {SniMatcher::exact("line\nfeed.example"), "h:1", R"(line\nfeed.example)", "h:1"},
        {SniMatcher::suffix(".bücher.example"), "h:1", "*.bücher.example", "h:1"},
        {SniMatcher::exact("日本.example"), "日本:1", "日本.example", "日本:1"},
        {SniMatcher::any(), "up\"st\\ream\n:1\r\t", "*", "up\\\"st\\\\ream\\n:1\r\t"},
    };
    for (const Case& c : cases) {
        ProxyState state;
        state.routes.push_back(passthrough_route(4, c.sni, c.upstream));
        const std::string doc = render_metrics(metrics_view(state, START_TIME));
        // Left without a closing brace, so the info line can continue with more labels while the
        // counter lines close it at once.
        const std::string labels = "{route=\"4\",sni=\"" + c.sni_label + "\"";
        SCOPED_TRACE(c.sni_label);
        EXPECT_NE(doc.find("vellumgate_route_info" + labels + ",mode=\"passthrough\",upstream=\"" + c.upstream_label +
                           "\",certificate_id=\"\"} 1\n"),
                  std::string::npos);
        // The same escaped sni label has to appear on counters and histogram samples, not just on
        // the info line. A route that was just built reports 0 for both.
        EXPECT_NE(doc.find("vellumgate_route_connections_total" + labels + "} 0\n"), std::string::npos);
        EXPECT_NE(doc.find("vellumgate_sign_duration_seconds_count" + labels + "} 0\n"), std::string::npos);
        // No raw line feed survives inside a sample: every line is a comment or a sample.
        std::istringstream in(doc);
        // Splitting happens at line feeds alone, so the raw carriage return stays within its line.
        // An unescaped line feed in the last row would leave a line starting with ":1", which has
        // none of the accepted beginnings.
        for (std::string line; std::getline(in, line);) {
            EXPECT_TRUE(line.starts_with("# HELP vellumgate_") || line.starts_with("# TYPE vellumgate_") ||
                        line.starts_with("vellumgate_"))
                << line;
        }
    }
}

// The sum is kept in whole microseconds and printed in seconds, so six decimals represent any
// value exactly.
TEST(Exposition, SumHasExactlySixDecimalsForEveryValue) {
    // For 2345678 the whole part is 2 and the remainder 345678, giving 2.345678. A remainder of 1
    // needs zeros in front to become 0.000001, and 700 becomes 000700. The largest 64-bit value
    // has 20 digits, more than a double can hold, so a conversion through floating point would
    // change its last digits and fail this row.
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0.000000"},
        {1, "0.000001"},
        {2'345'678, "2.345678"},
        {6'000'700, "6.000700"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709.551615"},
    };
    for (const auto& [micros, text] : cases) {
        ProxyState state;
        state.routes.push_back(passthrough_route(0, SniMatcher::any(), "h:1"));
        // Written straight into the route's metrics without recording a request, so the sum line
        // is checked apart from the buckets and the count.
        state.routes[0].metrics->sign_duration.sum_micros = micros;
        // The line feed after the number is part of the search, so extra decimals would not slip
        // through as a longer match.
        EXPECT_NE(render_metrics(metrics_view(state, START_TIME)).find("vellumgate_sign_duration_seconds_sum{route=\"0\",sni=\"*\"} " +
                                                         text + "\n"),
                  std::string::npos)
            << micros;
    }
}

TEST(Exposition, EscapeLabelValue) {
    EXPECT_EQ(escape_label_value(""), "");
    // The input is seven characters, of which the backslash, the quote and the line feed become
    // two each, so ten come out. A backslash added for the quote is not escaped again.
    EXPECT_EQ(escape_label_value("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
    // The first two bytes are not valid UTF-8 and still come out unchanged, so escaping neither
    // checks nor repairs the encoding.
    EXPECT_EQ(escape_label_value("\xff\xfe é"), "\xff\xfe é");
}

}  // namespace
}  // namespace vellumgate
