// The proxy's configuration, read once from the environment at start-up and
// never changed afterwards. Which variable sets each global field, with its
// default, range and error, is the settings table's (config/settings.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"

namespace vellumgate {

// Which server names a route takes. Stored lowercased.
struct SniMatcher {
    enum class Kind { Exact, Suffix, Any };
    Kind kind = Kind::Any;
    // Exact: the host name. Suffix: the text after "*", starting with ".".
    std::string value;

    static SniMatcher exact(std::string name) { return {Kind::Exact, std::move(name)}; }
    static SniMatcher suffix(std::string dot_suffix) { return {Kind::Suffix, std::move(dot_suffix)}; }
    static SniMatcher any() { return {Kind::Any, {}}; }

    // "name", "*.suffix" or "*": used by the banner, logs and metric labels.
    std::string display() const;
    bool operator==(const SniMatcher&) const = default;
};

// Splits an upstream setting into its addresses: one address is taken as it
// is; a comma-separated list is split, each element trimmed of blanks, and
// must hold host:port elements only. `name` is the variable, for the error.
Result<std::vector<std::string>> split_upstreams(const std::string& name, const std::string& text);

// Parses a trimmed, lowercased, non-empty SNI text.
Result<SniMatcher> parse_sni_matcher(const std::string& s);

enum class RouteMode { Terminate, Passthrough };

// The PROXY protocol header sent to an upstream before any other byte.
enum class ProxyProtocolOut { None, V1, V2 };

struct TokenSource {
    enum class Kind { Static, File };
    Kind kind = Kind::Static;
    std::string value;  // the token text, or the path of the token file
    bool operator==(const TokenSource&) const = default;
};

// Whether a terminate route asks the client for a certificate.
enum class ClientAuth { None, Required, Optional };

struct RouteConfig {
    std::uint64_t index = 0;
    SniMatcher sni;
    RouteMode mode = RouteMode::Terminate;
    std::string upstream;                 // as configured: one host:port, or several, comma-separated
    std::vector<std::string> upstreams;   // its addresses in order (one for a single address)
    std::optional<std::string> cert;
    std::optional<std::string> cert_name;
    std::optional<std::string> signer;  // one host:port, or several separated by commas
    std::optional<TokenSource> token;
    std::vector<std::string> alpn;
    ProxyProtocolOut proxy_protocol = ProxyProtocolOut::None;
    // Client certificates (terminate routes): the trust anchors, whether a
    // certificate is required, the revocation list, and whether a version 2
    // PROXY header carries the client's leaf certificate.
    std::optional<std::string> client_ca;
    ClientAuth client_auth = ClientAuth::None;
    std::optional<std::string> client_crl;
    bool proxy_protocol_client_cert = false;
    // Set: the route is chosen only for a client offering one of these.
    std::vector<std::string> alpn_match;
    // A client offering none of `alpn`: true fails the handshake with the
    // no_application_protocol alert, false completes it without ALPN.
    bool alpn_strict = true;
};

struct BasicAuth {
    std::string user;
    std::string password;
};

class Environment;

// Fields without an initializer take their value, default included, from the
// settings table; a ProxyConfig built by hand (tests) has them zero.
struct ProxyConfig {
    std::string listen;
    std::vector<RouteConfig> routes;
    std::optional<std::string> default_upstream;
    std::vector<std::string> default_upstreams;  // its addresses in order
    ProxyProtocolOut default_proxy_protocol = ProxyProtocolOut::None;
    // Every client connection must begin with a PROXY protocol header.
    bool accept_proxy_protocol = false;
    std::optional<std::string> metrics_listen;
    std::optional<BasicAuth> metrics_basic_auth;
    std::uint64_t signer_timeout_ms{};
    std::uint32_t signer_retries{};
    std::uint64_t cert_refresh_secs{};
    // Bytes per direction in flight through a forwarded connection.
    std::uint64_t copy_buffer_bytes{};
    // Routes with several signers: how long a failing signer is tried last,
    // and after how long without a reply a request also goes to the next
    // signer (0: never).
    std::uint64_t signer_down_secs{};
    std::uint64_t signer_hedge_ms{};
    // How long a SIGQUIT drain waits for open connections before cutting them.
    std::uint64_t shutdown_grace_secs{};
    // How long an upstream whose connect failed is skipped (several upstreams).
    std::uint64_t upstream_fail_secs{};
    // Connection limits and the signer's back-pressure.
    std::uint64_t tls_handshake_timeout_secs{};
    std::uint64_t idle_timeout_secs{};             // 0: never
    std::optional<std::uint64_t> max_connections;  // unset: from the descriptor limit
    std::uint64_t signer_max_in_flight{};
    std::uint64_t signer_jobs_per_worker{};        // 0: no cap
    // The wildcard-DNS domain of the banner's sample URL.
    std::string magic_domain;
    // Session tickets sent after each TLS 1.3 handshake (by hand: the
    // table's default); the splice path's pipe size in bytes (unset: the
    // kernel's default pipe size).
    std::uint64_t tls13_tickets = 2;
    std::optional<std::uint64_t> splice_pipe_bytes;
    // Reload (SIGUSR2): the environment file the new process's settings are
    // read from (unset: the environment is inherited unchanged), and how long
    // the new process may take to become ready.
    std::optional<std::string> reload_env_file;
    std::uint64_t reload_timeout_secs{};
    // Access log: one record per connection in this format (none: off), for
    // one connection in `access_log_sample`.
    std::optional<log::Format> access_log;
    std::uint64_t access_log_sample{};
    // Fair share: how long one upstream connect may take.
    std::uint64_t upstream_connect_timeout_ms{};
    // Per source (an IPv4 address, an IPv6 prefix of source_prefix_v6
    // bits): connections open at once, and TLS handshakes started on
    // terminate routes per second with their burst; 0: no limit.
    std::uint64_t max_connections_per_source{};
    std::uint32_t source_prefix_v6{};
    std::uint64_t handshakes_per_source_per_sec{};
    std::uint64_t handshake_burst_per_source{};
    // Over this percentage of max_connections open (0: never), connections
    // not through their handshake this long after accept are cut.
    std::uint64_t overload_high_water_percent{};
    std::uint64_t overload_handshake_timeout_secs{};

    // Session ticket key files shared by every terminate route: a comma
    // list, the first encrypts and all decrypt (read when routes are built).
    std::optional<std::string> tls_ticket_key_file;

    // Reads the configuration part of the settings table from `env`, in
    // table order; the first error ends the reading.
    static Result<ProxyConfig> from_env(const Environment& env);
    // The same from a snapshot of the process environment, taken now.
    static Result<ProxyConfig> from_env();
    // The same from the given variables (tests).
    static Result<ProxyConfig> from_vars(const std::map<std::string, std::string>& vars);
};

}  // namespace vellumgate
