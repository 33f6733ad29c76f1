/*
 * Feeds maps of configuration variables to ProxyConfig::from_vars and checks either the exact
 * error or the settings that come out. Most inputs start from with_route, which supplies one valid
 * route, so that a case spells out only what it changes. Two parameterized suites run the large
 * tables: error cases compare the whole message chain, valid cases compare a text rendering made
 * by describe(). The later tests loop over small local tables and read single fields that the
 * rendering leaves out. One test sets real environment variables and goes through from_env
 * instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>
#include <fmt/format.h>

#include "config/config.hpp"
#include "config/env.hpp"

namespace vellumgate {
namespace {

using Vars = std::map<std::string, std::string>;

// A valid passthrough route 0, to which error cases add their fault.
Vars with_route(Vars extra) {
    // Passthrough needs only a name, an upstream and the mode, which makes this the smallest valid
    // route. Terminate cases must override the mode or use another route index, and must add a
    // signer.
    Vars vars = {{"ROUTE_0_SNI", "a.example"}, {"ROUTE_0_UPSTREAM", "127.0.0.1:80"}, {"ROUTE_0_MODE", "passthrough"}};
    // Assignment lets `extra` replace a base value as well as add one, for example a different
    // ROUTE_0_UPSTREAM. It cannot remove a key, so the cases about a missing variable write out
    // their whole map.
    for (auto& [k, v] : extra) vars[k] = v;
    return vars;
}

// One input and the complete error it must produce. `name` becomes part of the test name in the
// parameterized suite, so there it must be unique and made of letters, digits and underscores; the
// limit table uses it only in failure messages.
struct ErrorCase {
    const char* name;
    Vars vars;
    std::vector<std::string> chain;  // message, then causes
};

// In check order. Where a case holds two faults, the expected one is the one
// checked first.
const std::vector<ErrorCase> ERROR_CASES = {
    {"timeout_empty_is_not_defaulted", {{"SIGNER_TIMEOUT_MS", ""}, {"SIGNER_RETRIES", "x"}},
     {"SIGNER_TIMEOUT_MS='' is not a valid number", "cannot parse integer from empty string"}},
    {"timeout_too_large", with_route({{"SIGNER_TIMEOUT_MS", "18446744073709551616"}}),
     {"SIGNER_TIMEOUT_MS='18446744073709551616' is not a valid number", "number too large to fit in target type"}},
    {"timeout_negative", with_route({{"SIGNER_TIMEOUT_MS", "-1"}}),
     {"SIGNER_TIMEOUT_MS='-1' is not a valid number", "invalid digit found in string"}},
    {"retries_before_tokens", {{"SIGNER_RETRIES", "4294967296"}, {"SIGNER_TOKEN", "t"}, {"SIGNER_TOKEN_FILE", "f"}},
     {"SIGNER_RETRIES='4294967296' is not a valid number", "number too large to fit in target type"}},
    {"retries_leading_space", with_route({{"SIGNER_RETRIES", " 2"}}),
     {"SIGNER_RETRIES=' 2' is not a valid number", "invalid digit found in string"}},
    {"retries_trailing_space", with_route({{"SIGNER_RETRIES", "2 "}}),
     {"SIGNER_RETRIES='2 ' is not a valid number", "invalid digit found in string"}},
    {"retries_lone_plus", with_route({{"SIGNER_RETRIES", "+"}}),
     {"SIGNER_RETRIES='+' is not a valid number", "invalid digit found in string"}},
    {"global_tokens_before_routes", {{"SIGNER_TOKEN", "t"}, {"SIGNER_TOKEN_FILE", "/f"}, {"ROUTE_0_MODE", "x"}},
     {"SIGNER_TOKEN and SIGNER_TOKEN_FILE are mutually exclusive"}},
    {"sni_missing", {{"ROUTE_0_UPSTREAM", "u:1"}}, {"ROUTE_0_SNI is required"}},
    {"sni_empty", {{"ROUTE_0_SNI", ""}, {"ROUTE_0_MODE", "bad"}}, {"ROUTE_0_SNI is required"}},
    {"sni_white_space_only", {{"ROUTE_0_SNI", " \t\u00a0\u3000 "}, {"ROUTE_0_MODE", "bad"}},
     {"ROUTE_0_SNI", "empty SNI matcher"}},
    {"sni_star_dot_only", {{"ROUTE_0_SNI", "*."}}, {"ROUTE_0_SNI", "invalid wildcard SNI matcher '*.'"}},
    {"sni_second_star", {{"ROUTE_0_SNI", " *.A*b "}}, {"ROUTE_0_SNI", "invalid wildcard SNI matcher '*.a*b'"}},
    {"sni_trailing_star", {{"ROUTE_0_SNI", "Example.*"}},
     {"ROUTE_0_SNI", "'*' is only allowed as a '*.suffix' prefix or alone: 'example.*'"}},
    {"sni_star_without_dot", {{"ROUTE_0_SNI", "*example.com"}},
     {"ROUTE_0_SNI", "'*' is only allowed as a '*.suffix' prefix or alone: '*example.com'"}},
    {"mode_unknown_lowercased", {{"ROUTE_0_SNI", "a"}, {"ROUTE_0_MODE", "Bogus"}},
     {"ROUTE_0_MODE must be terminate|passthrough, got 'bogus'"}},
    {"mode_not_trimmed", {{"ROUTE_0_SNI", "a"}, {"ROUTE_0_MODE", " PASSTHROUGH"}},
     {"ROUTE_0_MODE must be terminate|passthrough, got ' passthrough'"}},
    {"mode_empty", {{"ROUTE_0_SNI", "a"}, {"ROUTE_0_MODE", ""}},
     {"ROUTE_0_MODE must be terminate|passthrough, got ''"}},
    {"upstream_missing", {{"ROUTE_0_SNI", "a"}, {"ROUTE_0_CERT", "c"}, {"ROUTE_0_MODE", "passthrough"}},
     {"ROUTE_0_UPSTREAM is required"}},
    {"upstream_empty", {{"ROUTE_0_SNI", "a"}, {"ROUTE_0_UPSTREAM", ""}}, {"ROUTE_0_UPSTREAM is required"}},
    {"passthrough_with_empty_cert", with_route({{"ROUTE_0_CERT", ""}}),
     {"ROUTE_0: CERT/CERT_NAME/SIGNER are not allowed in passthrough mode"}},
    {"passthrough_with_signer", with_route({{"ROUTE_0_SIGNER", "s:1"}, {"ROUTE_0_SIGNER_TOKEN", "t"},
                                            {"ROUTE_0_SIGNER_TOKEN_FILE", "f"}}),
     {"ROUTE_0: CERT/CERT_NAME/SIGNER are not allowed in passthrough mode"}},
    {"passthrough_with_cert_name", with_route({{"ROUTE_0_CERT_NAME", "n"}}),
     {"ROUTE_0: CERT/CERT_NAME/SIGNER are not allowed in passthrough mode"}},
    {"terminate_without_signer", {{"ROUTE_0_SNI", "*"}, {"ROUTE_0_UPSTREAM", "u:1"}}, {"ROUTE_0_SIGNER is required"}},
    {"terminate_empty_signer", {{"ROUTE_0_SNI", "a"}, {"ROUTE_0_UPSTREAM", "u:1"}, {"ROUTE_0_SIGNER", ""}},
     {"ROUTE_0_SIGNER is required"}},
    {"cert_and_cert_name",
     {{"ROUTE_0_SNI", "a"}, {"ROUTE_0_UPSTREAM", "u:1"}, {"ROUTE_0_SIGNER", "s:1"}, {"ROUTE_0_CERT", "c.pem"},
      {"ROUTE_0_CERT_NAME", "a"}, {"ROUTE_0_SIGNER_TOKEN", "t"}, {"ROUTE_0_SIGNER_TOKEN_FILE", "f"}},
     {"ROUTE_0: CERT and CERT_NAME are mutually exclusive"}},
    {"catch_all_without_cert",
     {{"ROUTE_4_SNI", "default"}, {"ROUTE_4_UPSTREAM", "u:1"}, {"ROUTE_4_SIGNER", "s:1"}, {"ROUTE_4_CERT", ""}},
     {"ROUTE_4: catch-all (`*`) terminate routes without ROUTE_4_CERT need ROUTE_4_CERT_NAME to fetch the "
      "certificate from the signer"}},
    {"route_tokens", with_route({{"ROUTE_0_SIGNER_TOKEN", "t"}, {"ROUTE_0_SIGNER_TOKEN_FILE", "f"}}),
     {"ROUTE_0_SIGNER_TOKEN and ROUTE_0_SIGNER_TOKEN_FILE are mutually exclusive"}},
    {"no_routes", {{"PROXY_DEFAULT_UPSTREAM", ""}, {"CERT_REFRESH_SECS", "x"}, {"METRICS_BASIC_AUTH", "x"}},
     {"no routes configured: set at least ROUTE_0_SNI and ROUTE_0_UPSTREAM (or PROXY_DEFAULT_UPSTREAM)"}},
    {"refresh_after_routes", with_route({{"CERT_REFRESH_SECS", "5d"}, {"METRICS_BASIC_AUTH", "x"}}),
     {"CERT_REFRESH_SECS='5d' is not a valid number", "invalid digit found in string"}},
    {"copy_buffer_not_a_number", with_route({{"COPY_BUFFER_BYTES", "8k"}, {"METRICS_BASIC_AUTH", "x"}}),
     {"COPY_BUFFER_BYTES='8k' is not a valid number", "invalid digit found in string"}},
    {"copy_buffer_too_small", with_route({{"COPY_BUFFER_BYTES", "4095"}}),
     {"COPY_BUFFER_BYTES='4095' is out of range: 4096 to 1048576"}},
    {"copy_buffer_too_large", with_route({{"COPY_BUFFER_BYTES", "1048577"}}),
     {"COPY_BUFFER_BYTES='1048577' is out of range: 4096 to 1048576"}},
    {"route_error_before_refresh", {{"CERT_REFRESH_SECS", ""}, {"ROUTE_3_SNI", "a"}},
     {"ROUTE_3_UPSTREAM is required"}},
    {"basic_auth_no_colon", with_route({{"METRICS_BASIC_AUTH", "user"}}), {"METRICS_BASIC_AUTH must be user:password"}},
    {"basic_auth_empty_user", with_route({{"METRICS_BASIC_AUTH", ":pw"}}), {"METRICS_BASIC_AUTH must be user:password"}},
    {"basic_auth_empty_password", with_route({{"METRICS_BASIC_AUTH", "user:"}}),
     {"METRICS_BASIC_AUTH must be user:password"}},
    // The failover settings are checked last.
    {"down_secs_empty", with_route({{"SIGNER_DOWN_SECS", ""}, {"SIGNER_HEDGE_MS", "x"}}),
     {"SIGNER_DOWN_SECS='' is not a valid number", "cannot parse integer from empty string"}},
    {"down_secs_above_a_day", with_route({{"SIGNER_DOWN_SECS", "86401"}}),
     {"SIGNER_DOWN_SECS='86401' must be at most 86400"}},
    {"hedge_ms_not_a_number", with_route({{"SIGNER_HEDGE_MS", "20ms"}}),
     {"SIGNER_HEDGE_MS='20ms' is not a valid number", "invalid digit found in string"}},
    {"hedge_ms_above_an_hour", with_route({{"SIGNER_HEDGE_MS", "3600001"}}),
     {"SIGNER_HEDGE_MS='3600001' must be at most 3600000"}},
    // Routes are checked in ascending numeric order.
    {"lower_route_first", {{"ROUTE_5_SNI", "*."}, {"ROUTE_2_SNI", "a"}}, {"ROUTE_2_UPSTREAM is required"}},
    {"numeric_not_text_order", {{"ROUTE_10_SNI", "a"}, {"ROUTE_2_UPSTREAM", "u:1"}}, {"ROUTE_2_SNI is required"}},
    // Non-canonical indices create the route; lookups use the canonical name.
    {"leading_zero_index", {{"ROUTE_07_SNI", "a"}, {"ROUTE_07_UPSTREAM", "u:1"}}, {"ROUTE_7_SNI is required"}},
    {"plus_index", {{"ROUTE_+8_SNI", "a"}}, {"ROUTE_8_SNI is required"}},
    {"unknown_suffix_creates_route", {{"ROUTE_5_TYPO", "x"}, {"PROXY_DEFAULT_UPSTREAM", "d:1"}},
     {"ROUTE_5_SNI is required"}},
};

// Empty fixture: it only carries the parameter type, and the instantiation below creates one test
// per table row.
class ConfigErrors : public ::testing::TestWithParam<ErrorCase> {};

// Compares the chain as a whole, so an extra, missing or reworded cause fails too. Cases with two
// faults also pin the order of the checks: with both SIGNER_TIMEOUT_MS and SIGNER_RETRIES
// malformed, the timeout must be the one reported.
TEST_P(ConfigErrors, FirstErrorInCheckOrder) {
    const ErrorCase& c = GetParam();
    auto result = ProxyConfig::from_vars(c.vars);
    // Must stop the test here, because the next line reads an error that a successful result does
    // not have.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), c.chain);
}

// The lambda turns the row's name into the test's suffix, so a failure shows up as, for example,
// FirstErrorInCheckOrder/sni_missing rather than under a bare number.
INSTANTIATE_TEST_SUITE_P(Table, ConfigErrors, ::testing::ValuesIn(ERROR_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A compact, complete description of a valid configuration.
std::string describe(const ProxyConfig& c) {
    // Quotes a present value and prints a bare dash for an absent one, so that an optional holding
    // an empty string ('') cannot be mistaken for one that is unset.
    auto opt = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("-"); };
    // User and password are quoted separately, which shows where the input was split:
    // prom:se:cr:et must come out as 'prom'/'se:cr:et', cut at the first colon.
    std::string out = fmt::format("listen='{}' timeout={} retries={} refresh={} default={} metrics={} auth={}",
                                  c.listen, c.signer_timeout_ms, c.signer_retries, c.cert_refresh_secs,
                                  opt(c.default_upstream), opt(c.metrics_listen),
                                  c.metrics_basic_auth ? "'" + c.metrics_basic_auth->user + "'/'" +
                                                             c.metrics_basic_auth->password + "'"
                                                       : std::string("-"));
    // Keeps the order of the vector, so the expected texts also check that routes are sorted by
    // number: 2 comes before 10, although as text it would sort after it.
    for (const RouteConfig& r : c.routes) {
        std::string token = "-";
        // The value is printed without quotes, so its spaces appear as they are: the token ` own `
        // gives `token=static: own  alpn=`, with two spaces before alpn. Editors that squeeze
        // blanks in the expected text would break that case.
        if (r.token) token = (r.token->kind == TokenSource::Kind::Static ? "static:" : "file:") + r.token->value;
        std::string alpn;
        // Entries are quoted one by one and joined by commas without spaces, so an entry that kept
        // its surrounding blanks would be visible.
        for (const auto& a : r.alpn) alpn += (alpn.empty() ? "" : ",") + ("'" + a + "'");
        // Whatever is neither Exact nor Suffix is printed as any, so a further matcher kind would
        // need its own branch here to be told apart.
        const char* kind = r.sni.kind == SniMatcher::Kind::Exact    ? "exact"
                           : r.sni.kind == SniMatcher::Kind::Suffix ? "suffix"
                                                                     : "any";
        // Each route starts on a new line with its own number, which need not be its position: a
        // lone ROUTE_3 prints as [3]. Upstream lists, PROXY protocol, ALPN matching and
        // client-certificate settings are not rendered; the tests further down read those fields
        // directly.
        out += fmt::format("\n[{}] {} {}({}) -> {} cert={} name={} signer={} token={} alpn=[{}]", r.index,
                           r.mode == RouteMode::Terminate ? "terminate" : "passthrough", kind, r.sni.display(),
                           r.upstream, opt(r.cert), opt(r.cert_name), opt(r.signer), token, alpn);
    }
    return out;
}

// `expected` is the full output of describe(), not a fragment, so changing the format there means
// changing the expected texts here.
struct ValidCase {
    const char* name;
    Vars vars;
    std::string expected;
};

// Must match the start of describe()'s format character for character. It stands for the cases
// that leave these four settings unset; a case that sets one writes the line out in full, as
// `globals` does. The refresh default of 432000 seconds is five days.
const std::string DEFAULTS = "listen='0.0.0.0:8443' timeout=1000 retries=2 refresh=432000";

// Covers what the parser accepts as well as what it ignores. Numbers may carry a plus sign or
// leading zeros and reach the type's maximum: +4294967295 for the retries, 18446744073709551615
// for the refresh. Index 18446744073709551616 is one too large for 64 bits, so that variable
// creates no route, like the non-numeric ROUTE_X_SNI. An exact or suffix terminate route without a
// certificate takes its matcher's text as the certificate name, while an empty ROUTE_1_CERT_NAME
// next to a certificate counts as unset.
const std::vector<ValidCase> VALID_CASES = {
    {"default_upstream_only", {{"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"}},
     DEFAULTS + " default='127.0.0.1:9' metrics=- auth=-"},
    {"globals", {{"PROXY_DEFAULT_UPSTREAM", "d:1"}, {"PROXY_LISTEN", ""}, {"SIGNER_TIMEOUT_MS", "0"},
                 {"SIGNER_RETRIES", "+4294967295"}, {"CERT_REFRESH_SECS", "0018446744073709551615"},
                 {"METRICS_LISTEN", "127.0.0.1:9100"}, {"METRICS_BASIC_AUTH", "prom:se:cr:et"}},
     "listen='' timeout=0 retries=4294967295 refresh=18446744073709551615 default='d:1' "
     "metrics='127.0.0.1:9100' auth='prom'/'se:cr:et'"},
    {"empty_optionals_are_absent", with_route({{"PROXY_DEFAULT_UPSTREAM", ""}, {"METRICS_LISTEN", ""},
                                               {"METRICS_BASIC_AUTH", ""}}),
     DEFAULTS + " default=- metrics=- auth=-\n[0] passthrough exact(a.example) -> 127.0.0.1:80 cert=- name=- "
                "signer=- token=- alpn=[]"},
    {"lone_route_three", {{"ROUTE_3_SNI", "x"}, {"ROUTE_3_UPSTREAM", "u:3"}, {"ROUTE_3_MODE", "passthrough"}},
     DEFAULTS + " default=- metrics=- auth=-\n[3] passthrough exact(x) -> u:3 cert=- name=- signer=- token=- alpn=[]"},
    {"numeric_order_and_ignored_names",
     {{"ROUTE_10_SNI", "ten"}, {"ROUTE_10_UPSTREAM", "u:10"}, {"ROUTE_10_MODE", "passthrough"},
      {"ROUTE_2_SNI", "two"}, {"ROUTE_2_UPSTREAM", "u:2"}, {"ROUTE_2_MODE", "passthrough"},
      {"ROUTE_X_SNI", "x"}, {"ROUTE_5", "x"}, {"route_0_sni", "x"}, {"ROUTE__SNI", "x"},
      {"ROUTE_18446744073709551616_SNI", "x"}, {"ROUTE_1-2_SNI", "x"}, {"XROUTE_6_SNI", "x"}},
     DEFAULTS + " default=- metrics=- auth=-"
                "\n[2] passthrough exact(two) -> u:2 cert=- name=- signer=- token=- alpn=[]"
                "\n[10] passthrough exact(ten) -> u:10 cert=- name=- signer=- token=- alpn=[]"},
    {"matchers_trimmed_and_lowercased",
     {{"ROUTE_0_SNI", " DEFAULT "}, {"ROUTE_0_UPSTREAM", "u:0"}, {"ROUTE_0_MODE", "PassThrough"},
      {"ROUTE_1_SNI", "\u2003*\n"}, {"ROUTE_1_UPSTREAM", "u:1"}, {"ROUTE_1_MODE", "passthrough"},
      {"ROUTE_2_SNI", "\t*.Example.COM "}, {"ROUTE_2_UPSTREAM", "u:2"}, {"ROUTE_2_SIGNER", "S:9"},
      {"ROUTE_3_SNI", "App.Example.com"}, {"ROUTE_3_UPSTREAM", "U:3"}, {"ROUTE_3_SIGNER", "s:9"},
      {"ROUTE_3_CERT", ""}, {"ROUTE_3_MODE", "TERMINATE"}},
     DEFAULTS + " default=- metrics=- auth=-"
                "\n[0] passthrough any(*) -> u:0 cert=- name=- signer=- token=- alpn=[]"
                "\n[1] passthrough any(*) -> u:1 cert=- name=- signer=- token=- alpn=[]"
                "\n[2] terminate suffix(*.example.com) -> u:2 cert=- name='*.example.com' signer='S:9' token=- alpn=[]"
                "\n[3] terminate exact(app.example.com) -> U:3 cert=- name='app.example.com' signer='s:9' token=- "
                "alpn=[]"},
    {"cert_and_cert_name_kept",
     {{"ROUTE_0_SNI", "*"}, {"ROUTE_0_UPSTREAM", "u:0"}, {"ROUTE_0_SIGNER", "s:9"}, {"ROUTE_0_CERT_NAME", "Api.Example"},
      {"ROUTE_1_SNI", "b"}, {"ROUTE_1_UPSTREAM", "u:1"}, {"ROUTE_1_SIGNER", "s:9"}, {"ROUTE_1_CERT", "/etc/B.pem"},
      {"ROUTE_1_CERT_NAME", ""}},
     DEFAULTS + " default=- metrics=- auth=-"
                "\n[0] terminate any(*) -> u:0 cert=- name='api.example' signer='s:9' token=- alpn=[]"
                "\n[1] terminate exact(b) -> u:1 cert='/etc/B.pem' name=- signer='s:9' token=- alpn=[]"},
    {"tokens",
     {{"SIGNER_TOKEN", ""}, {"SIGNER_TOKEN_FILE", "/run/token"},
      {"ROUTE_0_SNI", "a"}, {"ROUTE_0_UPSTREAM", "u"}, {"ROUTE_0_MODE", "passthrough"},
      {"ROUTE_1_SNI", "b"}, {"ROUTE_1_UPSTREAM", "u"}, {"ROUTE_1_SIGNER", "s"}, {"ROUTE_1_SIGNER_TOKEN", " own "},
      {"ROUTE_1_SIGNER_TOKEN_FILE", ""},
      {"ROUTE_2_SNI", "c"}, {"ROUTE_2_UPSTREAM", "u"}, {"ROUTE_2_SIGNER", "s"}, {"ROUTE_2_SIGNER_TOKEN", ""},
      {"ROUTE_2_SIGNER_TOKEN_FILE", "/run/c"}},
     DEFAULTS + " default=- metrics=- auth=-"
                "\n[0] passthrough exact(a) -> u cert=- name=- signer=- token=file:/run/token alpn=[]"
                "\n[1] terminate exact(b) -> u cert=- name='b' signer='s' token=static: own  alpn=[]"
                "\n[2] terminate exact(c) -> u cert=- name='c' signer='s' token=file:/run/c alpn=[]"},
    {"global_static_token", with_route({{"SIGNER_TOKEN", "sekrit"}}),
     DEFAULTS + " default=- metrics=- auth=-\n[0] passthrough exact(a.example) -> 127.0.0.1:80 cert=- name=- signer=- "
                "token=static:sekrit alpn=[]"},
    {"alpn_split", with_route({{"ROUTE_0_ALPN", " h2 , ,HTTP/1.1,h2,"}}),
     DEFAULTS + " default=- metrics=- auth=-\n[0] passthrough exact(a.example) -> 127.0.0.1:80 cert=- name=- signer=- "
                "token=- alpn=['h2','HTTP/1.1','h2']"},
    {"alpn_empty", with_route({{"ROUTE_0_ALPN", ""}}),
     DEFAULTS + " default=- metrics=- auth=-\n[0] passthrough exact(a.example) -> 127.0.0.1:80 cert=- name=- signer=- "
                "token=- alpn=[]"},
};

// A separate fixture from ConfigErrors because the parameter type differs.
class ConfigValid : public ::testing::TestWithParam<ValidCase> {};

// One string comparison covers every rendered field, including those a case does not mention, so a
// setting that leaks into a neighbouring field is caught as well.
TEST_P(ConfigValid, ReadsEveryField) {
    const ValidCase& c = GetParam();
    auto result = ProxyConfig::from_vars(c.vars);
    // The streamed error is evaluated only when the assertion fails, so it is not read from a
    // successful result.
    ASSERT_TRUE(result.ok()) << result.error().alternate();
    EXPECT_EQ(describe(*result), c.expected);
}

// Names follow the same rule as in ConfigErrors. The two suites may share row names, since the
// fixture name keeps the tests apart.
INSTANTIATE_TEST_SUITE_P(Table, ConfigValid, ::testing::ValuesIn(VALID_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The accepted side of the range: both ends, 4096 and 1048576, are valid here, while the error
// table refuses 4095 and 1048577, one step outside.
TEST(CopyBufferBytes, DefaultAndBounds) {
    // The first element names its pair type so that the remaining ones can be bare braces. A null
    // text means that the variable is not set.
    for (auto [text, expected] : {std::pair<const char*, std::uint64_t>{nullptr, 8192}, {"4096", 4096},
                                  {"+65536", 65536}, {"1048576", 1048576}}) {
        Vars vars = with_route({});
        // The key is left out altogether for the default case; an empty value would be a different
        // input from an unset variable.
        if (text) vars["COPY_BUFFER_BYTES"] = text;
        auto config = ProxyConfig::from_vars(vars);
        ASSERT_TRUE(config) << (text ? text : "unset");
        EXPECT_EQ(config->copy_buffer_bytes, expected) << (text ? text : "unset");
    }
}

// These rows add a limit to an otherwise valid route, so the reported error can only come from
// that limit. Several sit just past a bound: 3601 against 3600, 129 against 128, 101 against 100.
// The signer case follows from the defaults: 1000 ms x (1 + 2 retries) = 3 s, so a handshake
// timeout of 2 s is within its own range yet still refused.
const ErrorCase LIMIT_ERROR_CASES[] = {
    {"handshake_timeout_zero", with_route({{"TLS_HANDSHAKE_TIMEOUT_SECS", "0"}}),
     {"TLS_HANDSHAKE_TIMEOUT_SECS must be between 1 and 3600, got 0"}},
    {"handshake_timeout_too_long", with_route({{"TLS_HANDSHAKE_TIMEOUT_SECS", "3601"}}),
     {"TLS_HANDSHAKE_TIMEOUT_SECS must be between 1 and 3600, got 3601"}},
    {"handshake_timeout_text", with_route({{"TLS_HANDSHAKE_TIMEOUT_SECS", "10s"}}),
     {"TLS_HANDSHAKE_TIMEOUT_SECS='10s' is not a valid number", "invalid digit found in string"}},
    {"handshake_timeout_below_signer", with_route({{"TLS_HANDSHAKE_TIMEOUT_SECS", "2"}}),
     {"TLS_HANDSHAKE_TIMEOUT_SECS=2 is shorter than the signer's worst case of 3s (SIGNER_TIMEOUT_MS x (1 + "
      "SIGNER_RETRIES))"}},
    {"idle_timeout_empty", with_route({{"IDLE_TIMEOUT_SECS", ""}}),
     {"IDLE_TIMEOUT_SECS='' is not a valid number", "cannot parse integer from empty string"}},
    {"max_connections_zero", with_route({{"MAX_CONNECTIONS", "0"}}), {"MAX_CONNECTIONS must be at least 1"}},
    {"max_connections_negative", with_route({{"MAX_CONNECTIONS", "-1"}}),
     {"MAX_CONNECTIONS='-1' is not a valid number", "invalid digit found in string"}},
    {"signer_in_flight_zero", with_route({{"SIGNER_MAX_IN_FLIGHT", "0"}}),
     {"SIGNER_MAX_IN_FLIGHT must be at least 1"}},
    {"signer_jobs_too_many", with_route({{"SIGNER_JOBS_PER_WORKER", "65537"}}),
     {"SIGNER_JOBS_PER_WORKER must be at most 65536, got 65537"}},
    {"signer_jobs_text", with_route({{"SIGNER_JOBS_PER_WORKER", "many"}}),
     {"SIGNER_JOBS_PER_WORKER='many' is not a valid number", "invalid digit found in string"}},
    {"connect_timeout_zero", with_route({{"UPSTREAM_CONNECT_TIMEOUT_MS", "0"}}),
     {"UPSTREAM_CONNECT_TIMEOUT_MS must be between 1 and 600000, got 0"}},
    {"per_source_cap_too_large", with_route({{"MAX_CONNECTIONS_PER_SOURCE", "4294967296"}}),
     {"MAX_CONNECTIONS_PER_SOURCE='4294967296' is not a valid number", "number too large to fit in target type"}},
    {"prefix_v6_too_long", with_route({{"SOURCE_PREFIX_V6", "129"}}),
     {"SOURCE_PREFIX_V6 must be between 1 and 128, got 129"}},
    {"handshake_rate_too_high", with_route({{"HANDSHAKES_PER_SOURCE_PER_SEC", "1000001"}}),
     {"HANDSHAKES_PER_SOURCE_PER_SEC must be at most 1000000, got 1000001"}},
    {"handshake_burst_zero", with_route({{"HANDSHAKES_PER_SOURCE_PER_SEC", "5"}, {"HANDSHAKE_BURST_PER_SOURCE", "0"}}),
     {"HANDSHAKE_BURST_PER_SOURCE must be between 1 and 1000000, got 0"}},
    {"overload_percent_over_100", with_route({{"OVERLOAD_HIGH_WATER_PERCENT", "101"}}),
     {"OVERLOAD_HIGH_WATER_PERCENT must be at most 100, got 101"}},
    {"overload_timeout_zero", with_route({{"OVERLOAD_HANDSHAKE_TIMEOUT_SECS", "0"}}),
     {"OVERLOAD_HANDSHAKE_TIMEOUT_SECS must be between 1 and 3600, got 0"}},
};

// The handshake burst follows the rate unless it is set.
TEST(ResourceLimits, HandshakeBurstDefaultsToOneSecondOfTheRate) {
    // With neither variable set the burst is 1. A rate of 7 alone gives a burst of 7, and an
    // explicit burst of 20 wins over that rate.
    for (auto [rate, burst, expected] : {std::tuple<const char*, const char*, std::uint64_t>{nullptr, nullptr, 1},
                                         {"7", nullptr, 7},
                                         {"7", "20", 20}}) {
        Vars vars = with_route({});
        // A null pointer skips the assignment, which keeps unset distinct from empty.
        if (rate) vars["HANDSHAKES_PER_SOURCE_PER_SEC"] = rate;
        if (burst) vars["HANDSHAKE_BURST_PER_SOURCE"] = burst;
        auto config = ProxyConfig::from_vars(vars);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->handshake_burst_per_source, expected) << (rate ? rate : "unset");
    }
}

// The limits are read after every other setting but MAGIC_DOMAIN: each case
// is valid but for its limit.
TEST(ResourceLimits, ErrorsNameTheVariable) {
    // A plain loop rather than a parameterized suite, so the row's name is streamed into each
    // message. A row that unexpectedly parses ends the test, and the rows after it are not run.
    for (const ErrorCase& c : LIMIT_ERROR_CASES) {
        auto result = ProxyConfig::from_vars(c.vars);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().chain(), c.chain) << c.name;
    }
}

// When unset, the handshake timeout is the signer's worst case plus 5 s, but not less than 10 s.
// An explicit value gets no such margin: it only has to reach the worst case itself.
TEST(ResourceLimits, DefaultsFollowTheSignerBudget) {
    struct Case {
        std::map<std::string, std::string> extra;
        // The effective timeout expected after parsing, whether it was given or derived.
        std::uint64_t handshake_secs;
    };
    // In the third row the worst case is 100 ms x 1, so a timeout of one second passes although it
    // is far below the default.
    const Case cases[] = {
        {{}, 10},                                                          // 3 x 1 s + 5 s < 10 s
        {{{"SIGNER_TIMEOUT_MS", "2500"}, {"SIGNER_RETRIES", "3"}}, 15},    // 10 s + 5 s
        {{{"SIGNER_TIMEOUT_MS", "100"}, {"SIGNER_RETRIES", "0"}, {"TLS_HANDSHAKE_TIMEOUT_SECS", "1"}}, 1},
        {{{"TLS_HANDSHAKE_TIMEOUT_SECS", "+3"}}, 3},                       // exactly the budget
    };
    for (const Case& c : cases) {
        // Each row gets a new map, so signer settings from one row do not carry over to the next.
        auto config = ProxyConfig::from_vars(with_route(c.extra));
        ASSERT_TRUE(config.ok()) << config.error().alternate();
        EXPECT_EQ(config->tls_handshake_timeout_secs, c.handshake_secs);
    }
    // Parsed once more with nothing but the route, to pin the defaults that do not depend on the
    // signer settings.
    auto config = ProxyConfig::from_vars(with_route({}));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->idle_timeout_secs, 3600u);
    // Unset is kept as an absent value rather than replaced by a number, so code that uses this
    // limit has to handle the empty case.
    EXPECT_FALSE(config->max_connections.has_value());
    EXPECT_EQ(config->signer_max_in_flight, 4096u);
    EXPECT_EQ(config->signer_jobs_per_worker, 256u);
}

// Checks the stored form next to the displayed one. A suffix matcher stores `*.a.b` as `.a.b`: the
// leading dot stays and only the star is dropped, and display() puts the star back. `*..` is
// accepted with the suffix `..`, whereas the error table shows that `*.` is refused.
TEST(SniMatcher, ParsesAndDisplays) {
    struct Case {
        std::string input;
        SniMatcher::Kind kind;
        std::string value;
        // For the catch-all this is always `*`, so `default` does not display as it was written.
        std::string display;
    } cases[] = {
        {"*", SniMatcher::Kind::Any, "", "*"},
        {"default", SniMatcher::Kind::Any, "", "*"},
        {"*.a.b", SniMatcher::Kind::Suffix, ".a.b", "*.a.b"},
        {"*..", SniMatcher::Kind::Suffix, "..", "*.."},
        {"a.b", SniMatcher::Kind::Exact, "a.b", "a.b"},
        {"defaults", SniMatcher::Kind::Exact, "defaults", "defaults"},
        {"under_score:9", SniMatcher::Kind::Exact, "under_score:9", "under_score:9"},
    };
    for (const Case& c : cases) {
        auto m = parse_sni_matcher(c.input);
        // Stops before the member accesses below, which need a parsed matcher.
        ASSERT_TRUE(m.ok()) << c.input;
        EXPECT_EQ(m->kind, c.kind) << c.input;
        EXPECT_EQ(m->value, c.value) << c.input;
        EXPECT_EQ(m->display(), c.display) << c.input;
    }
    // The bare parser error. Through from_vars the same text appears as the second entry of the
    // chain, beneath the variable's name.
    EXPECT_EQ(parse_sni_matcher("").error().message(), "empty SNI matcher");
}

// from_env skips variables whose name or value is not valid UTF-8: a route
// variable that would otherwise fail start-up is simply not seen.
TEST(Environment, FromEnvSkipsInvalidUtf8) {
    // setenv changes the whole process, so other tests would see these values if they stayed set.
    // The last argument, 1, overwrites a value that is already present.
    ASSERT_EQ(::setenv("PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9", 1), 0);
    // Were this variable seen, parsing would fail, because route 41 has no upstream. The same goes
    // for the next one: any ROUTE_42_ name would create a route that lacks its SNI. A successful
    // parse is therefore the evidence that both were skipped.
    ASSERT_EQ(::setenv("ROUTE_41_SNI", "bad\xff", 1), 0);
    ASSERT_EQ(::setenv("ROUTE_42_\xfe", "x", 1), 0);
    // A well-formed variable set after the malformed ones, to show that skipping them does not
    // lose the others.
    ASSERT_EQ(::setenv("PROXY_LISTEN", "127.0.0.1:1234", 1), 0);
    // Reads the real environment, so the test expects that no other ROUTE_ variables are set where
    // it runs.
    auto config = ProxyConfig::from_env();
    ::unsetenv("PROXY_DEFAULT_UPSTREAM");
    ::unsetenv("ROUTE_41_SNI");
    ::unsetenv("ROUTE_42_\xfe");
    ::unsetenv("PROXY_LISTEN");
    // Comes after the unsetenv calls on purpose: a failed assertion returns from the test at once
    // and would otherwise leave the variables behind for later tests.
    ASSERT_TRUE(config.ok()) << config.error().alternate();
    EXPECT_TRUE(config->routes.empty());
    EXPECT_EQ(config->listen, "127.0.0.1:1234");
    EXPECT_EQ(config->default_upstream, "127.0.0.1:9");
}

}  // namespace
// Drain grace, upstream lists and PROXY protocol: validated at start-up,
// defaults when unset.
TEST(Config, OptInSettings) {
    // Holds only the outermost message. The causes beneath it, such as the reason a number did not
    // parse, are already covered by the error tables.
    struct Bad {
        Vars vars;
        std::string message;
    };
    // Covers two stages of list parsing: empty entries are refused first, including the one after
    // a trailing comma, then each entry must be host:port. The quoted entry is already trimmed, so
    // ` :2` is reported as ':2'. The host:port rule shows only with more than one address; the
    // `tokens` case above accepts the single upstream `u`.
    const Bad bad[] = {
        {with_route({{"SHUTDOWN_GRACE_SECS", "30s"}}), "SHUTDOWN_GRACE_SECS='30s' is not a valid number"},
        {with_route({{"UPSTREAM_FAIL_SECS", ""}}), "UPSTREAM_FAIL_SECS='' is not a valid number"},
        {with_route({{"PROXY_ACCEPT_PROXY_PROTOCOL", "yes"}}), "PROXY_ACCEPT_PROXY_PROTOCOL must be 0 or 1, got 'yes'"},
        {with_route({{"ROUTE_0_PROXY_PROTOCOL", "v3"}}), "ROUTE_0_PROXY_PROTOCOL must be v1|v2, got 'v3'"},
        {{{"PROXY_DEFAULT_UPSTREAM", "d:1"}, {"PROXY_DEFAULT_UPSTREAM_PROXY_PROTOCOL", ""}},
         "PROXY_DEFAULT_UPSTREAM_PROXY_PROTOCOL must be v1|v2, got ''"},
        {{{"PROXY_DEFAULT_UPSTREAM", "a:1,,b:2"}}, "PROXY_DEFAULT_UPSTREAM has an empty address in 'a:1,,b:2'"},
        {{{"PROXY_DEFAULT_UPSTREAM", "a:1,"}}, "PROXY_DEFAULT_UPSTREAM has an empty address in 'a:1,'"},
        {with_route({{"ROUTE_0_UPSTREAM", "a:1,b"}}), "ROUTE_0_UPSTREAM: 'b' is not host:port"},
        {with_route({{"ROUTE_0_UPSTREAM", "a:1, :2"}}), "ROUTE_0_UPSTREAM: ':2' is not host:port"},
        {with_route({{"ROUTE_0_UPSTREAM", "a:1,b:99999"}}), "ROUTE_0_UPSTREAM: 'b:99999' is not host:port"},
    };
    for (const Bad& b : bad) {
        auto result = ProxyConfig::from_vars(b.vars);
        ASSERT_FALSE(result.ok()) << b.message;
        // front() is the outermost message; chain() lists the causes after it.
        EXPECT_EQ(result.error().chain().front(), b.message);
    }

    // Nothing but the base route is set, so these are the values an existing configuration gets
    // without naming the new variables.
    auto unset = ProxyConfig::from_vars(with_route({}));
    ASSERT_TRUE(unset.ok());
    EXPECT_EQ(unset->shutdown_grace_secs, 30u);
    EXPECT_EQ(unset->upstream_fail_secs, 10u);
    EXPECT_FALSE(unset->accept_proxy_protocol);
    EXPECT_EQ(unset->routes[0].proxy_protocol, ProxyProtocolOut::None);
    // A single address also fills the list, so `upstreams` can be used without asking whether a
    // list was configured.
    EXPECT_EQ(unset->routes[0].upstreams, std::vector<std::string>{"127.0.0.1:80"});

    // Every setting gets a value that differs from its default, so a variable that was ignored
    // would show. `V1` in capitals also checks that the version is read without regard to case.
    auto set = ProxyConfig::from_vars(with_route({{"SHUTDOWN_GRACE_SECS", "5"}, {"UPSTREAM_FAIL_SECS", "0"},
                                                  {"PROXY_ACCEPT_PROXY_PROTOCOL", "1"},
                                                  {"ROUTE_0_PROXY_PROTOCOL", "V1"},
                                                  {"ROUTE_0_UPSTREAM", "a:1, [::1]:2 ,b:3"},
                                                  {"PROXY_DEFAULT_UPSTREAM", "d:1,e:2"},
                                                  {"PROXY_DEFAULT_UPSTREAM_PROXY_PROTOCOL", "v2"}}));
    ASSERT_TRUE(set.ok()) << set.error().alternate();
    EXPECT_EQ(set->shutdown_grace_secs, 5u);
    // Zero is a valid setting here and must not be replaced by the default of 10.
    EXPECT_EQ(set->upstream_fail_secs, 0u);
    EXPECT_TRUE(set->accept_proxy_protocol);
    EXPECT_EQ(set->routes[0].proxy_protocol, ProxyProtocolOut::V1);
    // The original text is kept exactly as written, blanks included, next to the split and trimmed
    // list checked below.
    EXPECT_EQ(set->routes[0].upstream, "a:1, [::1]:2 ,b:3");
    // The brackets stay on the IPv6 address, which keeps its own colons apart from the one before
    // the port.
    EXPECT_EQ(set->routes[0].upstreams, (std::vector<std::string>{"a:1", "[::1]:2", "b:3"}));
    EXPECT_EQ(set->default_upstreams, (std::vector<std::string>{"d:1", "e:2"}));
    EXPECT_EQ(set->default_proxy_protocol, ProxyProtocolOut::V2);
}

// Two routes may share a name when their protocol lists tell them apart. The first table holds the
// combinations that are refused; the two configurations after it show the defaults and the
// accepted overlaps.
TEST(Config, AlpnRouting) {
    // Route 0 passthrough for a.example (with_route); route 1 a terminate
    // route for the same name.
    auto with_terminate = [](Vars extra) {
        // Route 1 sets no mode because terminate is the default, and no certificate because its
        // exact name serves as the certificate name. Without match lists the two routes are
        // accepted despite having the same SNI.
        Vars vars = with_route({{"ROUTE_1_SNI", "a.example"}, {"ROUTE_1_UPSTREAM", "u:2"}, {"ROUTE_1_SIGNER", "s:9"}});
        // Applied last, so a row can override either route.
        for (auto& [k, v] : extra) vars[k] = v;
        return vars;
    };
    struct Bad {
        Vars vars;
        std::string message;
    };
    // The last two rows pin the rule about unreachable routes: a later route is refused when an
    // earlier one with the same SNI lists each of its protocols. With `h2,http/1.1` on route 0,
    // `http/1.1` on route 1 could not be reached. Entries are trimmed first, so ` h2 ` equals
    // `h2`. The 256-byte name is one byte above the limit.
    const Bad bad[] = {
        {with_route({{"ROUTE_0_ALPN_MATCH", " , "}}), "ROUTE_0_ALPN_MATCH lists no protocol"},
        {with_route({{"ROUTE_0_ALPN_MATCH", std::string(256, 'p')}}),
         "ROUTE_0_ALPN_MATCH: '" + std::string(256, 'p') + "' is longer than 255 bytes"},
        {with_terminate({{"ROUTE_1_ALPN_STRICT", "yes"}, {"ROUTE_1_ALPN", "h2"}}),
         "ROUTE_1_ALPN_STRICT must be 0 or 1, got 'yes'"},
        {with_route({{"ROUTE_0_ALPN_STRICT", "1"}}),
         "ROUTE_0_ALPN_STRICT: route 0 is passthrough and negotiates no ALPN"},
        {with_terminate({{"ROUTE_1_ALPN_STRICT", "0"}}), "ROUTE_1_ALPN_STRICT needs ROUTE_1_ALPN or ROUTE_1_ALPN_MATCH"},
        {with_terminate({{"ROUTE_1_ALPN", "http/1.1"}, {"ROUTE_1_ALPN_MATCH", "h2"}}),
         "ROUTE_1_ALPN_MATCH: 'h2' is not in ROUTE_1_ALPN, so the route would be chosen for a protocol it does not "
         "negotiate"},
        {with_terminate({{"ROUTE_0_ALPN_MATCH", "h2,http/1.1"}, {"ROUTE_1_ALPN_MATCH", "http/1.1"}}),
         "ROUTE_1_ALPN_MATCH: ROUTE_0 has the same SNI 'a.example' and matches every protocol listed here first, so "
         "ROUTE_1 would never be chosen"},
        {with_terminate({{"ROUTE_0_ALPN_MATCH", "h2"}, {"ROUTE_1_ALPN_MATCH", " h2 "}}),
         "ROUTE_1_ALPN_MATCH: ROUTE_0 has the same SNI 'a.example' and matches every protocol listed here first, so "
         "ROUTE_1 would never be chosen"},
    };
    for (const Bad& b : bad) {
        auto result = ProxyConfig::from_vars(b.vars);
        ASSERT_FALSE(result.ok()) << b.message;
        EXPECT_EQ(result.error().chain().front(), b.message);
    }

    // Giving only the negotiated list must not turn on matching by protocol: alpn_match stays
    // empty, and strictness defaults to on.
    auto unset = ProxyConfig::from_vars(with_terminate({{"ROUTE_1_ALPN", "h2"}}));
    ASSERT_TRUE(unset.ok()) << unset.error().alternate();
    EXPECT_TRUE(unset->routes[1].alpn_match.empty());
    EXPECT_TRUE(unset->routes[1].alpn_strict);

    // Disjoint or wider lists under one name, the same list under another
    // name; a terminate route without its own ALPN list negotiates its match
    // list.
    auto set = ProxyConfig::from_vars(with_terminate({{"ROUTE_0_ALPN_MATCH", "h2"},
                                                      {"ROUTE_1_ALPN_MATCH", "h2, http/1.1"},
                                                      {"ROUTE_1_ALPN_STRICT", "0"},
                                                      {"ROUTE_2_SNI", "*.a.example"},
                                                      {"ROUTE_2_UPSTREAM", "u:3"},
                                                      {"ROUTE_2_MODE", "passthrough"},
                                                      {"ROUTE_2_ALPN_MATCH", "h2"}}));
    // Route 1 shares h2 with route 0 but is still reachable through http/1.1, so the overlap is
    // accepted. Route 2 repeats route 0's list under a different SNI and does not conflict with
    // it.
    ASSERT_TRUE(set.ok()) << set.error().alternate();
    EXPECT_EQ(set->routes[0].alpn_match, std::vector<std::string>{"h2"});
    // The match list is not copied for a passthrough route, which negotiates no protocol itself.
    EXPECT_TRUE(set->routes[0].alpn.empty());
    // Taken from the match list in its order and trimmed, since route 1 sets no ROUTE_1_ALPN here.
    EXPECT_EQ(set->routes[1].alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_FALSE(set->routes[1].alpn_strict);
}

}  // namespace vellumgate

namespace vellumgate {

// Client-certificate keys: terminate routes only, AUTH/CRL/leaf need a CA,
// the leaf needs a version 2 header; unset, nothing changes.
TEST(Config, ClientCertificateKeys) {
    // Kept apart from the terminate settings so that a row can leave the CA out and hit the error
    // for a missing one.
    const Vars ca = {{"ROUTE_0_CLIENT_CA", "/ca.pem"}};
    // Route 0 as a terminate route, with `a` and `b` added.
    auto merged = [](Vars a, const Vars& b) {
        // insert keeps keys that are already present, so on a clash the value in `a` wins over the
        // one in `b`, and both win over the terminate settings added next.
        a.insert(b.begin(), b.end());
        // with_route then assigns these over its own values, which is how the mode changes from
        // passthrough to terminate.
        a.insert({{"ROUTE_0_MODE", "terminate"}, {"ROUTE_0_SIGNER", "s:1"}, {"ROUTE_0_CERT", "/c.pem"}});
        return with_route(a);
    };
    struct Bad {
        Vars vars;
        std::string message;
    };
    // The passthrough row writes out its map instead of using merged(), which would add a signer
    // and a certificate; those are refused in passthrough mode too, and the row would then hold
    // two faults. The value `yes` is reported as malformed even though the v2 header is missing as
    // well, so the value is checked before the dependency.
    const Bad bad[] = {
        {merged({{"ROUTE_0_CLIENT_AUTH", "maybe"}}, ca), "ROUTE_0_CLIENT_AUTH must be required|optional, got 'maybe'"},
        {merged({{"ROUTE_0_CLIENT_AUTH", "optional"}}, {}),
         "ROUTE_0_CLIENT_AUTH, ROUTE_0_CLIENT_CRL and ROUTE_0_PROXY_PROTOCOL_CLIENT_CERT need ROUTE_0_CLIENT_CA"},
        {merged({{"ROUTE_0_CLIENT_CRL", "/crl.pem"}}, {}),
         "ROUTE_0_CLIENT_AUTH, ROUTE_0_CLIENT_CRL and ROUTE_0_PROXY_PROTOCOL_CLIENT_CERT need ROUTE_0_CLIENT_CA"},
        {merged({{"ROUTE_0_PROXY_PROTOCOL_CLIENT_CERT", "1"}}, ca),
         "ROUTE_0_PROXY_PROTOCOL_CLIENT_CERT needs ROUTE_0_PROXY_PROTOCOL=v2"},
        {merged({{"ROUTE_0_PROXY_PROTOCOL_CLIENT_CERT", "yes"}}, ca),
         "ROUTE_0_PROXY_PROTOCOL_CLIENT_CERT must be 0 or 1, got 'yes'"},
        {{{"ROUTE_0_SNI", "a"}, {"ROUTE_0_UPSTREAM", "a:1"}, {"ROUTE_0_MODE", "passthrough"},
          {"ROUTE_0_CLIENT_CA", "/ca.pem"}},
         "ROUTE_0: CLIENT_CA/CLIENT_AUTH/CLIENT_CRL/PROXY_PROTOCOL_CLIENT_CERT are not allowed in passthrough mode"},
    };
    for (const Bad& b : bad) {
        auto result = ProxyConfig::from_vars(b.vars);
        ASSERT_FALSE(result.ok()) << b.message;
        EXPECT_EQ(result.error().chain().front(), b.message);
    }

    // A terminate route without any client-certificate key asks clients for nothing.
    auto unset = ProxyConfig::from_vars(merged({}, {}));
    ASSERT_TRUE(unset.ok()) << unset.error().alternate();
    EXPECT_FALSE(unset->routes[0].client_ca);
    EXPECT_EQ(unset->routes[0].client_auth, ClientAuth::None);

    // The CA alone is enough to demand a certificate: leaving CLIENT_AUTH out means required, not
    // optional.
    auto required = ProxyConfig::from_vars(merged({}, ca));
    ASSERT_TRUE(required.ok()) << required.error().alternate();
    EXPECT_EQ(required->routes[0].client_auth, ClientAuth::Required);

    // The complete valid combination: the CA that the other keys depend on, and the v2 header that
    // the client-certificate flag depends on. `Optional` with a capital checks that case is
    // ignored.
    auto set = ProxyConfig::from_vars(merged({{"ROUTE_0_CLIENT_AUTH", "Optional"},
                                              {"ROUTE_0_CLIENT_CRL", "/crl.pem"},
                                              {"ROUTE_0_PROXY_PROTOCOL", "v2"},
                                              {"ROUTE_0_PROXY_PROTOCOL_CLIENT_CERT", "1"}},
                                             ca));
    ASSERT_TRUE(set.ok()) << set.error().alternate();
    // Comparing the optional with a plain string also fails when it is empty, so no separate
    // presence check is needed.
    EXPECT_EQ(set->routes[0].client_ca, "/ca.pem");
    EXPECT_EQ(set->routes[0].client_auth, ClientAuth::Optional);
    EXPECT_EQ(set->routes[0].client_crl, "/crl.pem");
    EXPECT_TRUE(set->routes[0].proxy_protocol_client_cert);
}

}  // namespace vellumgate
