// The Prometheus text exposition (format 0.0.4) of the registry, the route
// list and the certificates the terminate routes serve right now.
//
// The renderer knows no route type: start-up hands it a view with what each
// route's labels and samples need.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.hpp"

namespace vellumgate {

// Every metric name starts with this; it is written nowhere else.
inline constexpr std::string_view METRIC_PREFIX = "vellumgate_";

struct ServedCertificate {
    std::uint64_t id = 0;
    std::optional<std::int64_t> not_after;  // Unix seconds; none when unreadable
};

// One signer of a route that has several.
struct SignerView {
    std::string addr;
    std::shared_ptr<const SignerMetrics> metrics;
    std::function<bool()> up;  // its standing now
};

struct RouteView {
    std::uint64_t index = 0;
    std::string sni;  // the matcher's display form
    bool terminate = false;
    std::string upstream;
    std::shared_ptr<const RouteMetrics> metrics;
    // The certificate a terminate route serves now, read anew at each
    // scrape; empty for passthrough routes.
    std::function<ServedCertificate()> certificate;
    // Checks client certificates: its counters by outcome are shown.
    bool client_auth = false;
    // Filled only when the route has several signers.
    std::vector<SignerView> signers;
};

// One address of an upstream list (only lists of several are shown).
struct UpstreamView {
    std::string route;    // the route number, or "default"
    std::string address;  // host:port as configured
    std::shared_ptr<const UpstreamMetrics> metrics;
};

struct MetricsView {
    std::vector<RouteView> routes;
    std::vector<UpstreamView> upstreams;
    bool proxy_protocol_in = false;  // PROXY headers required: their error counter is shown
    // With an access log: its records dropped so far.
    std::function<std::uint64_t()> access_log_dropped;
    bool per_source_limits = false;  // a per-source limit is set: its refusals are shown
    bool overload_shedding = false;  // overload shedding is on: its sheds are shown
    std::uint64_t start_time = 0;  // process start, Unix seconds
    bool shared_ticket_keys = false;  // TLS_TICKET_KEY_FILE set: resumed handshakes are shown
};

// Backslash, double quote and line feed escaped as \\, \" and \n; every other
// byte (non-ASCII included) copied unchanged.
std::string escape_label_value(std::string_view value);

// The whole document for the current state. Reads every counter anew; never
// fails.
std::string render_metrics(const MetricsView& view);

}  // namespace vellumgate
