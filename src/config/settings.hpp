// Every global environment variable the proxy reads, declared once: its
// name, how its text is read, its range, its default and the error that
// names it. The table's order is the order of reading and checking, and the
// first error ends start-up, so moving a row changes which of two faults is
// reported. Users get the values as plain fields of `log::Settings` and
// `ProxyConfig`; where one needs a default of its own (a hand-built value in a
// test, the help text) it takes the table's, through `number_default` and
// `text_default`.
//
// A new variable is one row here, its field in ProxyConfig, a row in the
// README's table and a line in packaging/vellumgate.env (a test checks both
// files against this table).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "config/env.hpp"

namespace vellumgate::settings {

// Logging is set up from its section before the rest is read: a bad log
// format is reported before any configuration error, and the reading of the
// configuration can already log.
enum class Section { Logging, Proxy };

// What the table has read so far; each row reads into it, seeing the rows
// above.
struct Reading {
    const Environment& env;
    log::Settings log;
    ProxyConfig config;
    // SIGNER_TOKEN/SIGNER_TOKEN_FILE: not kept, only the routes' default.
    std::optional<TokenSource> global_token;
};

struct Setting;

// Present, even empty, is the value; absent is `fallback`.
struct Text {
    std::string ProxyConfig::*field;
    std::string_view fallback;
};

// Absent or empty is an absent value.
struct OptionalText {
    std::optional<std::string> ProxyConfig::*field;
};

// A decimal number (an optional leading "+", then digits only) no larger
// than `width`; anything else, empty included, is the error
// "{NAME}='{text}' is not a valid number" with the reason as its cause. A
// number outside [min, max] is `range_error`, a pattern of {name}, {value},
// {min} and {max}.
struct Number {
    std::variant<std::uint64_t ProxyConfig::*, std::uint32_t ProxyConfig::*, std::optional<std::uint64_t> ProxyConfig::*>
        field;
    std::uint64_t fallback = 0;  // when unset; an optional field stays empty
    std::uint64_t width = 0;     // 0: the field's own width
    std::uint64_t min = 0;
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::string_view range_error = {};
    // A default that follows the rows above, in place of `fallback`.
    std::uint64_t (*derived_fallback)(const ProxyConfig&) = nullptr;
    // A check against the rows above, after the range.
    Status (*check)(std::uint64_t value, const ProxyConfig&) = nullptr;
};

// A variable (or a check) with a shape of its own.
struct Step {
    Status (*read)(const Setting& self, Reading& into);
};

struct Setting {
    std::string_view name;  // empty for a check that reads no variable
    Section section;
    std::variant<Text, OptionalText, Number, Step> read;
    std::string_view companion = {};  // a second variable read in the same step
};

// The steps the table names (settings.cpp; the routes in config.cpp).
namespace steps {
Status no_color(const Setting&, Reading&);
Status log_filter(const Setting&, Reading&);
Status log_format(const Setting&, Reading&);
Status global_token(const Setting&, Reading&);
Status routes(const Setting&, Reading&);
Status default_upstream(const Setting&, Reading&);
Status default_proxy_protocol(const Setting&, Reading&);
Status accept_proxy_protocol(const Setting&, Reading&);
Status some_route(const Setting&, Reading&);
Status metrics_basic_auth(const Setting&, Reading&);
Status access_log(const Setting&, Reading&);
// The signer's worst case, rounded up to whole seconds, plus 5 s; at least
// 10 s (the row's `fallback`).
std::uint64_t handshake_default(const ProxyConfig&);
// The handshake must outlast the signer's worst case.
Status handshake_covers_signer(std::uint64_t secs, const ProxyConfig&);
// One second's worth of HANDSHAKES_PER_SOURCE_PER_SEC, at least 1.
std::uint64_t burst_default(const ProxyConfig&);
}  // namespace steps

inline constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

inline constexpr Setting TABLE[] = {
    {"NO_COLOR", Section::Logging, Step{steps::no_color}},
    {"VELLUMGATE_LOG", Section::Logging, Step{steps::log_filter}},
    {"VELLUMGATE_LOG_FORMAT", Section::Logging, Step{steps::log_format}},

    {"PROXY_LISTEN", Section::Proxy, Text{&ProxyConfig::listen, "0.0.0.0:8443"}},
    {"SIGNER_TIMEOUT_MS", Section::Proxy, Number{.field = &ProxyConfig::signer_timeout_ms, .fallback = 1000}},
    {"SIGNER_RETRIES", Section::Proxy, Number{.field = &ProxyConfig::signer_retries, .fallback = 2}},
    {"SIGNER_TOKEN", Section::Proxy, Step{steps::global_token}, "SIGNER_TOKEN_FILE"},
    // ROUTE_<n>_*, route by route in ascending n; ROUTE_KEYS below.
    {"", Section::Proxy, Step{steps::routes}},
    {"PROXY_DEFAULT_UPSTREAM", Section::Proxy, Step{steps::default_upstream}},
    {"PROXY_DEFAULT_UPSTREAM_PROXY_PROTOCOL", Section::Proxy, Step{steps::default_proxy_protocol}},
    {"PROXY_ACCEPT_PROXY_PROTOCOL", Section::Proxy, Step{steps::accept_proxy_protocol}},
    // At least one route or a default upstream.
    {"", Section::Proxy, Step{steps::some_route}},
    {"CERT_REFRESH_SECS", Section::Proxy, Number{.field = &ProxyConfig::cert_refresh_secs, .fallback = 432000}},
    {"COPY_BUFFER_BYTES", Section::Proxy,
     Number{.field = &ProxyConfig::copy_buffer_bytes, .fallback = 8192, .min = 4096, .max = 1048576,
            .range_error = "{name}='{value}' is out of range: {min} to {max}"}},
    {"UPSTREAM_FAIL_SECS", Section::Proxy,
     Number{.field = &ProxyConfig::upstream_fail_secs, .fallback = 10, .width = U32_MAX}},
    {"SHUTDOWN_GRACE_SECS", Section::Proxy,
     Number{.field = &ProxyConfig::shutdown_grace_secs, .fallback = 30, .width = U32_MAX}},
    {"METRICS_LISTEN", Section::Proxy, OptionalText{&ProxyConfig::metrics_listen}},
    {"METRICS_BASIC_AUTH", Section::Proxy, Step{steps::metrics_basic_auth}},
    // Failover: a day, an hour.
    {"SIGNER_DOWN_SECS", Section::Proxy,
     Number{.field = &ProxyConfig::signer_down_secs, .fallback = 5, .max = 86'400,
            .range_error = "{name}='{value}' must be at most {max}"}},
    {"SIGNER_HEDGE_MS", Section::Proxy,
     Number{.field = &ProxyConfig::signer_hedge_ms, .fallback = 0, .max = 3'600'000,
            .range_error = "{name}='{value}' must be at most {max}"}},
    {"TLS_HANDSHAKE_TIMEOUT_SECS", Section::Proxy,
     Number{.field = &ProxyConfig::tls_handshake_timeout_secs, .fallback = 10, .min = 1, .max = 3600,
            .range_error = "{name} must be between {min} and {max}, got {value}",
            .derived_fallback = steps::handshake_default, .check = steps::handshake_covers_signer}},
    {"IDLE_TIMEOUT_SECS", Section::Proxy, Number{.field = &ProxyConfig::idle_timeout_secs, .fallback = 3600}},
    {"MAX_CONNECTIONS", Section::Proxy,
     Number{.field = &ProxyConfig::max_connections, .min = 1, .range_error = "{name} must be at least {min}"}},
    {"SIGNER_MAX_IN_FLIGHT", Section::Proxy,
     Number{.field = &ProxyConfig::signer_max_in_flight, .fallback = 4096, .min = 1,
            .range_error = "{name} must be at least {min}"}},
    {"SIGNER_JOBS_PER_WORKER", Section::Proxy,
     Number{.field = &ProxyConfig::signer_jobs_per_worker, .fallback = 256, .max = 65536,
            .range_error = "{name} must be at most {max}, got {value}"}},
    {"MAGIC_DOMAIN", Section::Proxy, Text{&ProxyConfig::magic_domain, "sslip.io"}},
    // Tickets per TLS 1.3 handshake, and the splice path's pipe size.
    {"TLS13_TICKETS", Section::Proxy,
     Number{.field = &ProxyConfig::tls13_tickets, .fallback = 2, .max = 10,
            .range_error = "{name}='{value}' is out of range: {min} to {max}"}},
    {"SPLICE_PIPE_BYTES", Section::Proxy,
     Number{.field = &ProxyConfig::splice_pipe_bytes, .min = 4096, .max = 1048576,
            .range_error = "{name}='{value}' is out of range: {min} to {max}"}},
    // Reload (SIGUSR2): where the new process's settings come from, and how
    // long it may take to become ready.
    {"RELOAD_ENV_FILE", Section::Proxy, OptionalText{&ProxyConfig::reload_env_file}},
    {"RELOAD_TIMEOUT_SECS", Section::Proxy,
     Number{.field = &ProxyConfig::reload_timeout_secs, .fallback = 60, .min = 1, .max = 3600,
            .range_error = "{name} must be between {min} and {max}, got {value}"}},
    // Access log: one record per connection.
    {"ACCESS_LOG", Section::Proxy, Step{steps::access_log}},
    {"ACCESS_LOG_SAMPLE", Section::Proxy,
     Number{.field = &ProxyConfig::access_log_sample, .fallback = 1, .min = 1, .max = 1'000'000,
            .range_error = "{name} must be between {min} and {max}, got {value}"}},
    // Fair share: the upstream connect deadline.
    {"UPSTREAM_CONNECT_TIMEOUT_MS", Section::Proxy,
     Number{.field = &ProxyConfig::upstream_connect_timeout_ms, .fallback = 5000, .min = 1, .max = 600'000,
            .range_error = "{name} must be between {min} and {max}, got {value}"}},
    // Fair share: per-source limits (0: off).
    {"MAX_CONNECTIONS_PER_SOURCE", Section::Proxy,
     Number{.field = &ProxyConfig::max_connections_per_source, .fallback = 0, .width = U32_MAX}},
    {"SOURCE_PREFIX_V6", Section::Proxy,
     Number{.field = &ProxyConfig::source_prefix_v6, .fallback = 64, .min = 1, .max = 128,
            .range_error = "{name} must be between {min} and {max}, got {value}"}},
    {"HANDSHAKES_PER_SOURCE_PER_SEC", Section::Proxy,
     Number{.field = &ProxyConfig::handshakes_per_source_per_sec, .fallback = 0, .max = 1'000'000,
            .range_error = "{name} must be at most {max}, got {value}"}},
    {"HANDSHAKE_BURST_PER_SOURCE", Section::Proxy,
     Number{.field = &ProxyConfig::handshake_burst_per_source, .fallback = 1, .min = 1, .max = 1'000'000,
            .range_error = "{name} must be between {min} and {max}, got {value}",
            .derived_fallback = steps::burst_default}},
    // Fair share: overload shedding (0: off).
    {"OVERLOAD_HIGH_WATER_PERCENT", Section::Proxy,
     Number{.field = &ProxyConfig::overload_high_water_percent, .fallback = 0, .max = 100,
            .range_error = "{name} must be at most {max}, got {value}"}},
    {"OVERLOAD_HANDSHAKE_TIMEOUT_SECS", Section::Proxy,
     Number{.field = &ProxyConfig::overload_handshake_timeout_secs, .fallback = 2, .min = 1, .max = 3600,
            .range_error = "{name} must be between {min} and {max}, got {value}"}},
    // Shared TLS session ticket keys.
    {"TLS_TICKET_KEY_FILE", Section::Proxy, OptionalText{&ProxyConfig::tls_ticket_key_file}},
};

// The route variables ROUTE_<n>_<KEY>, in the order a route reads them.
inline constexpr std::string_view ROUTE_KEYS[] = {
    "SNI",    "MODE",      "UPSTREAM",     "CERT", "SIGNER", "CERT_NAME", "SIGNER_TOKEN", "SIGNER_TOKEN_FILE",
    "ALPN", "PROXY_PROTOCOL",
    // Client certificates on terminate routes.
    "CLIENT_CA", "CLIENT_AUTH", "CLIENT_CRL", "PROXY_PROTOCOL_CLIENT_CERT",
    // Choosing a route by the protocols the client offers.
    "ALPN_MATCH", "ALPN_STRICT",
};

// The row of `name`; a name not in the table does not compile.
consteval const Setting& find(std::string_view name) {
    for (const Setting& s : TABLE) {
        if (!name.empty() && s.name == name) return s;
    }
    throw "no such setting";
}

consteval std::uint64_t number_default(std::string_view name) { return std::get<Number>(find(name).read).fallback; }
consteval std::string_view text_default(std::string_view name) { return std::get<Text>(find(name).read).fallback; }

// `key` as the route reader names it; a key not in ROUTE_KEYS does not compile.
consteval std::string_view route_key(std::string_view key) {
    for (std::string_view k : ROUTE_KEYS) {
        if (k == key) return k;
    }
    throw "no such route key";
}

// Reads the rows of `section` in table order into `into`; the first error
// ends the reading.
Status read_section(Section section, Reading& into);

// The logging section, read from `env` first of all.
Result<log::Settings> read_log_settings(const Environment& env);

}  // namespace vellumgate::settings
