// Process-wide and per-route counters and the sign-latency histogram. Every
// value is a lock-free 64-bit atomic, reached through a handle the caller
// already holds: counting allocates nothing and looks nothing up.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellumgate {

using Counter = std::atomic<std::uint64_t>;

inline void increment(Counter& c) { c.fetch_add(1, std::memory_order_relaxed); }
inline void add(Counter& c, std::uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
inline std::uint64_t load(const Counter& c) { return c.load(std::memory_order_relaxed); }

struct SignBucket {
    std::uint64_t bound_micros;
    std::string_view label;
};

inline constexpr std::array<SignBucket, 13> SIGN_BUCKETS{{
    {500, "0.0005"},
    {1000, "0.001"},
    {2500, "0.0025"},
    {5000, "0.005"},
    {10000, "0.01"},
    {25000, "0.025"},
    {50000, "0.05"},
    {100000, "0.1"},
    {250000, "0.25"},
    {500000, "0.5"},
    {1000000, "1"},
    {2500000, "2.5"},
    {5000000, "5"},
}};

struct SignHistogram {
    std::array<Counter, SIGN_BUCKETS.size()> buckets{};  // per bound, not cumulative
    Counter overflow{0};                                  // above the last bound
    Counter count{0};
    Counter sum_micros{0};  // wraps modulo 2^64

    void observe(std::chrono::nanoseconds elapsed);
    std::string debug() const;
};

// How a client-certificate check of a terminate route ended.
enum class ClientCertOutcome : std::size_t {
    Ok,            // presented and verified
    None,          // none presented, and the route lets it pass
    Missing,       // none presented, and the route requires one
    Expired,
    NotYetValid,
    UnknownCa,     // no path to the route's anchors
    SelfSigned,
    BadPurpose,    // not for client authentication (key usage, extended key usage)
    Revoked,
    ChainTooLong,
    TooLarge,      // the Certificate message over its byte cap
    Malformed,     // the Certificate message did not parse
    Invalid,       // any other verification failure
};
// The `result` label of each outcome, in enum order.
inline constexpr std::array<std::string_view, 13> CLIENT_CERT_OUTCOMES{
    "ok",      "none",        "missing", "expired",         "not_yet_valid", "unknown_ca", "self_signed",
    "bad_purpose", "revoked", "chain_too_long", "too_large", "malformed",     "invalid"};

struct RouteMetrics {
    Counter connections{0};
    Counter handshakes{0};
    Counter handshake_errors{0};
    Counter upstream_errors{0};
    Counter bytes_in{0};
    Counter bytes_out{0};
    Counter sign_requests{0};
    Counter sign_errors{0};
    SignHistogram sign_duration;
    Counter cert_refreshes{0};
    Counter cert_refresh_errors{0};
    Counter cert_rotations{0};
    // Client-certificate checks by outcome (routes with a client CA).
    std::array<Counter, CLIENT_CERT_OUTCOMES.size()> client_certs{};
    // Terminate routes: handshakes that resumed a session (no signature).
    Counter resumed{0};

    std::string debug() const;
};

struct GlobalMetrics {
    Counter connections{0};
    Counter not_tls{0};
    Counter hello_errors{0};
    Counter unmatched{0};
    Counter rejected{0};
    // The default upstream is a route without a matcher, and these are its
    // counters: the default-upstream series are read from them
    // (connections: default forwards; upstream_errors; bytes_in, bytes_out).
    RouteMetrics default_route;
    // Rendered only when PROXY protocol headers are required from clients.
    Counter proxy_header_errors{0};
};

// The process's one set of global counters.
GlobalMetrics& global_metrics();

// One route's counters for one of its signers, when it has several.
struct SignerMetrics {
    Counter requests{0};  // datagrams sent to it (first sends, retransmissions, hedged copies)
    Counter timeouts{0};  // sends it left unanswered for a whole attempt
    Counter errors{0};    // error replies, undecodable or foreign datagrams, socket errors
    Counter hedges{0};    // hedged copies sent to it
};

// One address of a route (or of the default upstream) with several.
struct UpstreamMetrics {
    Counter connections{0};       // connections established to it
    Counter connect_failures{0};  // connect attempts that failed
};

}  // namespace vellumgate
