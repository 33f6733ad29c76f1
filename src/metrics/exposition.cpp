/*
 * Builds the text of one metrics scrape in the Prometheus exposition format. `render_metrics`
 * reads the process-wide counters and the view it is given, prepares one label string per route,
 * and appends family after family to a `Document`, whose string it returns. Plain counters are
 * driven by constant tables; families with extra labels or conditions have render functions of
 * their own. Label strings are matched to routes by index, so both must keep the same order.
 * Counters are loaded one at a time, not as a snapshot, so two figures of one scrape can be
 * slightly apart.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <vector>

#include "common/version.hpp"
#include "metrics/fair_metrics.hpp"
#include "metrics/limit_metrics.hpp"

namespace vellumgate {
namespace {

constexpr std::size_t INITIAL_CAPACITY = 4096;

// The counter is reached through a function because some of these counters sit directly in
// `GlobalMetrics` and others one level down in its `default_route`; a single member pointer type
// cannot name both.
struct GlobalFamily {
    std::string_view name;  // without METRIC_PREFIX
    std::string_view help;
    const Counter& (*counter)(const GlobalMetrics&);
};

// Takes the member as a template argument, so an instantiation is a plain function that fits
// `GlobalFamily::counter`. It returns a reference; the value is read later, when `render_metrics`
// calls `load`.
template <Counter GlobalMetrics::*C>
const Counter& own(const GlobalMetrics& g) {
    return g.*C;
}

// The default-upstream series: the counters of the route without a matcher.
template <Counter RouteMetrics::*C>
const Counter& of_default_route(const GlobalMetrics& g) {
    return g.default_route.*C;
}

// Families are printed in row order. The size is spelled out: an extra row fails to compile, while
// a missing one would leave a zeroed last row whose null `counter` would then be called.
constexpr std::array<GlobalFamily, 9> GLOBAL_FAMILIES{{
    {"connections_total", "TCP connections accepted", own<&GlobalMetrics::connections>},
    {"not_tls_total", "Accepted connections that did not begin with a TLS ClientHello", own<&GlobalMetrics::not_tls>},
    {"hello_errors_total", "Connections dropped before a usable ClientHello arrived", own<&GlobalMetrics::hello_errors>},
    {"unmatched_total", "TLS connections no route matched", own<&GlobalMetrics::unmatched>},
    {"default_forwards_total", "Connections raw-forwarded to the default upstream", of_default_route<&RouteMetrics::connections>},
    {"rejected_total", "Unmatched connections closed (no default upstream configured)", own<&GlobalMetrics::rejected>},
    {"upstream_errors_total", "Failures connecting to the default upstream", of_default_route<&RouteMetrics::upstream_errors>},
    {"default_bytes_in_total", "Bytes copied client to default upstream", of_default_route<&RouteMetrics::bytes_in>},
    {"default_bytes_out_total", "Bytes copied default upstream to client", of_default_route<&RouteMetrics::bytes_out>},
}};

// Here a member pointer is enough, since these counters all lie directly in `RouteMetrics`; it is
// applied to what `metrics_of` returns.
struct RouteFamily {
    std::string_view name;  // without METRIC_PREFIX
    std::string_view help;
    Counter RouteMetrics::*counter;
};

// A new per-route counter without extra labels or conditions needs a row here and a larger size,
// nothing in the rendering loop.
constexpr std::array<RouteFamily, 11> ROUTE_FAMILIES{{
    {"route_connections_total", "Connections routed here", &RouteMetrics::connections},
    {"route_handshakes_total", "TLS handshakes completed", &RouteMetrics::handshakes},
    {"route_handshake_errors_total", "TLS handshakes that failed", &RouteMetrics::handshake_errors},
    {"route_upstream_errors_total", "Failures connecting to the upstream", &RouteMetrics::upstream_errors},
    {"route_bytes_in_total", "Bytes copied client to upstream", &RouteMetrics::bytes_in},
    {"route_bytes_out_total", "Bytes copied upstream to client", &RouteMetrics::bytes_out},
    {"sign_requests_total", "Remote signature requests sent to the signer", &RouteMetrics::sign_requests},
    {"sign_errors_total", "Remote signature requests that failed", &RouteMetrics::sign_errors},
    {"cert_refreshes_total", "Certificate re-queries that returned a chain", &RouteMetrics::cert_refreshes},
    {"cert_refresh_errors_total", "Certificate re-queries that failed", &RouteMetrics::cert_refresh_errors},
    {"cert_rotations_total", "Refreshes that swapped in a new certificate", &RouteMetrics::cert_rotations},
}};

// Accumulates the output text. Callers must write a family's header first and then all its samples
// before the next header, since the format wants the lines of a family in one group; nothing here
// checks that.
class Document {
public:
    Document() { out_.reserve(INITIAL_CAPACITY); }

    // The help text goes in unescaped, so it must not contain a newline or a backslash.
    void header(std::string_view name, std::string_view help, std::string_view type) {
        fmt::format_to(std::back_inserter(out_), "# HELP {0}{1} {2}\n# TYPE {0}{1} {3}\n", METRIC_PREFIX, name, help,
                       type);
    }

    template <class V>
    void sample(std::string_view name, const V& value) {
        fmt::format_to(std::back_inserter(out_), "{}{} {}\n", METRIC_PREFIX, name, value);
    }

    // `labels` is the finished list without its braces, its values already escaped. The doubled
    // braces in the pattern print as literal ones: name `sources`, labels `a="b"` and value 3 give
    // `sources{a="b"} 3` after the prefix.
    template <class V>
    void sample(std::string_view name, std::string_view labels, const V& value) {
        fmt::format_to(std::back_inserter(out_), "{}{}{{{}}} {}\n", METRIC_PREFIX, name, labels, value);
    }

    // Needs an rvalue, as in `std::move(doc).take()`, because it moves the text out and the
    // document must not be used afterwards.
    std::string take() && { return std::move(out_); }

private:
    std::string out_;
};

// A route without counters (never the case for the proxy's own routes)
// renders as zeros rather than crashing the scrape.
const RouteMetrics& metrics_of(const RouteView& route) {
    static const RouteMetrics zero;
    return route.metrics ? *route.metrics : zero;
}

// Whole microseconds as seconds with exactly six decimals, in integer
// arithmetic so that every u64 value prints exactly.
std::string seconds_from_micros(std::uint64_t micros) {
    // 1500000 gives `1.500000` and 42 gives `0.000042`; without the zero padding the latter would
    // read `0.42`.
    return fmt::format("{}.{:06}", micros / 1'000'000, micros % 1'000'000);
}

struct SignerFamily {
    std::string_view name;  // without METRIC_PREFIX
    std::string_view help;
    Counter SignerMetrics::*counter;
};

constexpr std::array<SignerFamily, 4> SIGNER_FAMILIES{{
    {"signer_requests_total", "RSP datagrams sent to this signer of the route", &SignerMetrics::requests},
    {"signer_timeouts_total", "Sends to this signer left unanswered for a whole attempt", &SignerMetrics::timeouts},
    {"signer_errors_total", "Error replies, unusable datagrams and socket errors from this signer",
     &SignerMetrics::errors},
    {"signer_hedges_total", "Hedged copies of a request sent to this signer", &SignerMetrics::hedges},
}};

// Routes with several signers only: none of these families appears while
// every route has one signer.
void render_signers(Document& doc, const std::vector<RouteView>& routes, const std::vector<std::string>& labels) {
    bool any = false;
    for (const RouteView& route : routes) any = any || !route.signers.empty();
    // Returns before a header is written, so no family appears without samples.
    if (!any) return;
    // Built once because the table's families and `signer_up` all use them; `signer_labels[i][j]`
    // belongs to `routes[i].signers[j]`. `labels[i]` is already escaped, so just the address is
    // escaped here: doing it twice would double the backslashes.
    std::vector<std::vector<std::string>> signer_labels(routes.size());
    for (std::size_t i = 0; i < routes.size(); ++i) {
        for (const SignerView& s : routes[i].signers)
            signer_labels[i].push_back(fmt::format("{},signer=\"{}\"", labels[i], escape_label_value(s.addr)));
    }
    static const SignerMetrics zero;
    for (const SignerFamily& family : SIGNER_FAMILIES) {
        doc.header(family.name, family.help, "counter");
        for (std::size_t i = 0; i < routes.size(); ++i) {
            for (std::size_t j = 0; j < routes[i].signers.size(); ++j) {
                const SignerView& s = routes[i].signers[j];
                doc.sample(family.name, signer_labels[i][j], load((s.metrics ? *s.metrics : zero).*family.counter));
            }
        }
    }
    doc.header("signer_up", "1 while this signer is in good standing, 0 after a timeout or socket error until it answers",
               "gauge");
    for (std::size_t i = 0; i < routes.size(); ++i) {
        for (std::size_t j = 0; j < routes[i].signers.size(); ++j) {
            const SignerView& s = routes[i].signers[j];
            // `up` is tested before it is called; a signer that has none reports 1.
            doc.sample("signer_up", signer_labels[i][j], (!s.up || s.up()) ? 1 : 0);
        }
    }
}

}  // namespace

// Makes a value fit between the double quotes of a label: backslash, quote and newline each become
// two characters, so `a"b` turns into `a\"b`. Without this a quote would end the label early and a
// newline would split the sample line. Other bytes pass through unchanged.
std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// Each address of an upstream list of several: connections and failed
// connects. Nothing when no route has such a list.
void render_upstreams(Document& doc, const std::vector<UpstreamView>& upstreams) {
    if (upstreams.empty()) return;
    // One string per upstream, in the same order, shared by the two families below.
    std::vector<std::string> upstream_labels;
    for (const UpstreamView& u : upstreams) {
        upstream_labels.push_back(fmt::format("route=\"{}\",upstream=\"{}\"", escape_label_value(u.route),
                                              escape_label_value(u.address)));
    }
    doc.header("upstream_connections_total", "Connections established to one address of an upstream list",
               "counter");
    for (std::size_t i = 0; i < upstreams.size(); ++i) {
        const auto& m = upstreams[i].metrics;
        // An address without metrics still gets its sample, as 0, so the series does not go
        // missing.
        doc.sample("upstream_connections_total", upstream_labels[i], m ? load(m->connections) : 0);
    }
    doc.header("upstream_connect_failures_total", "Failed connects to one address of an upstream list", "counter");
    for (std::size_t i = 0; i < upstreams.size(); ++i) {
        const auto& m = upstreams[i].metrics;
        doc.sample("upstream_connect_failures_total", upstream_labels[i], m ? load(m->connect_failures) : 0);
    }
}

// The connect deadline (always on), then the per-source limits and overload
// shedding, each only when set up.
void render_fair_share(Document& doc, const MetricsView& view) {
    const FairMetrics& f = fair_metrics();
    doc.header("upstream_connect_timeouts_total", "Upstream connects abandoned at UPSTREAM_CONNECT_TIMEOUT_MS",
               "counter");
    doc.sample("upstream_connect_timeouts_total", load(f.upstream_connect_timeouts));
    // With the limits off these families are left out rather than shown as zeros, which tells an
    // unused feature from a quiet one.
    if (view.per_source_limits) {
        doc.header("source_refusals_total", "Connections refused by a per-source limit, by reason", "counter");
        // Both reasons share one family, so summing over `reason` gives the total of refusals.
        doc.sample("source_refusals_total", "reason=\"connections\"", load(f.refused_source_connections));
        doc.sample("source_refusals_total", "reason=\"handshake_rate\"", load(f.refused_handshake_rate));
        doc.header("sources", "Client sources the per-source limits track now", "gauge");
        doc.sample("sources", load(f.source_entries));
    }
    if (view.overload_shedding) {
        doc.header("overload_sheds_total",
                   "Connections cut under overload before their ClientHello or handshake completed, by phase",
                   "counter");
        doc.sample("overload_sheds_total", "phase=\"client_hello\"", load(f.shed_client_hello));
        doc.sample("overload_sheds_total", "phase=\"handshake\"", load(f.shed_handshake));
    }
}

}  // namespace

namespace {

// Client-certificate checks of the routes that make them, by outcome.
// Nothing when no route checks client certificates.
void render_client_certs(Document& doc, const std::vector<RouteView>& routes, const std::vector<std::string>& labels) {
    bool any = false;
    for (const RouteView& route : routes) any = any || route.client_auth;
    if (!any) return;
    doc.header("route_client_cert_checks_total", "Client certificate checks by result", "counter");
    for (std::size_t i = 0; i < routes.size(); ++i) {
        // Skipped rather than printed as zeros, so a route's presence in this family shows that it
        // checks certificates.
        if (!routes[i].client_auth) continue;
        const RouteMetrics& m = metrics_of(routes[i]);
        // `client_certs` is indexed in parallel with `CLIENT_CERT_OUTCOMES`: a name's position
        // decides which counter it labels, so the two must be reordered together.
        for (std::size_t r = 0; r < CLIENT_CERT_OUTCOMES.size(); ++r) {
            doc.sample("route_client_cert_checks_total", fmt::format("{},result=\"{}\"", labels[i], CLIENT_CERT_OUTCOMES[r]),
                       load(m.client_certs[r]));
        }
    }
}

}  // namespace

// Labels and certificates are gathered before the first per-route family because the later loops
// look them up by route position. Callbacks in the view run during the render, on the caller's
// thread.
std::string render_metrics(const MetricsView& view) {
    const GlobalMetrics& global = global_metrics();
    const std::vector<RouteView>& routes = view.routes;
    Document doc;

    doc.header("build_info", "Build information as labels (value is always 1)", "gauge");
    doc.sample("build_info", fmt::format("version=\"{}\"", escape_label_value(VERSION)), 1);
    doc.header("up", "1 while the proxy process is running", "gauge");
    doc.sample("up", 1);
    doc.header("start_time_seconds", "Process start time, unix epoch seconds", "gauge");
    doc.sample("start_time_seconds", view.start_time);
    doc.header("routes", "Configured routes", "gauge");
    doc.sample("routes", routes.size());
    for (const GlobalFamily& family : GLOBAL_FAMILIES) {
        doc.header(family.name, family.help, "counter");
        doc.sample(family.name, load(family.counter(global)));
    }

    std::vector<std::string> labels;
    labels.reserve(routes.size());
    for (const RouteView& route : routes) {
        // `labels[i]` describes `routes[i]` and starts the label list of the per-route series, so
        // these can be joined on `route` and `sni`.
        labels.push_back(fmt::format("route=\"{}\",sni=\"{}\"", route.index, escape_label_value(route.sni)));
    }
    // Each served certificate is read once per scrape, so that its id and
    // notAfter describe the same certificate even while a refresh swaps it.
    std::vector<std::optional<ServedCertificate>> served;
    served.reserve(routes.size());
    for (const RouteView& route : routes) {
        // A route without a certificate source gets `nullopt`, which below means an empty
        // `certificate_id` and no `cert_not_after_seconds` sample.
        served.push_back(route.certificate ? std::optional(route.certificate()) : std::nullopt);
    }

    doc.header("route_info", "Route configuration as labels (value is always 1)", "gauge");
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const RouteView& route = routes[i];
        std::string id;
        // Zero-padded to sixteen hex digits: an id of 255 prints as `00000000000000ff`.
        if (served[i]) id = fmt::format("{:016x}", served[i]->id);
        doc.sample("route_info",
                   fmt::format("{},mode=\"{}\",upstream=\"{}\",certificate_id=\"{}\"", labels[i],
                               route.terminate ? "terminate" : "passthrough",
                               escape_label_value(route.upstream), id),
                   1);
    }

    // Families outside, routes inside: the other nesting would scatter a family's samples among
    // those of the others.
    for (const RouteFamily& family : ROUTE_FAMILIES) {
        doc.header(family.name, family.help, "counter");
        for (std::size_t i = 0; i < routes.size(); ++i) {
            doc.sample(family.name, labels[i], load(metrics_of(routes[i]).*family.counter));
        }
    }

    doc.header("sign_duration_seconds", "Remote signature request latency, successful or not", "histogram");
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const SignHistogram& histogram = metrics_of(routes[i]).sign_duration;
        std::uint64_t running = 0;
        for (std::size_t b = 0; b < SIGN_BUCKETS.size(); ++b) {
            // A stored bucket holds its own count, while the format wants each `le` bucket to
            // include the smaller ones. The running sum does that: stored counts 3, 2 and 0 print
            // as 3, 5 and 5. It starts again at 0 for the next route.
            running += load(histogram.buckets[b]);
            doc.sample("sign_duration_seconds_bucket", fmt::format("{},le=\"{}\"", labels[i], SIGN_BUCKETS[b].label),
                       running);
        }
        // Loaded once and printed twice, since the `+Inf` bucket and `_count` must be the same
        // number; two loads could straddle a new request.
        const std::uint64_t count = load(histogram.count);
        doc.sample("sign_duration_seconds_bucket", fmt::format("{},le=\"+Inf\"", labels[i]), count);
        doc.sample("sign_duration_seconds_sum", labels[i], seconds_from_micros(load(histogram.sum_micros)));
        doc.sample("sign_duration_seconds_count", labels[i], count);
    }

    doc.header("cert_not_after_seconds", "notAfter of the certificate currently served, unix epoch seconds", "gauge");
    for (std::size_t i = 0; i < routes.size(); ++i) {
        // An unknown `notAfter` gives no sample, because a 0 would read as a certificate that
        // expired in 1970.
        if (served[i] && served[i]->not_after) doc.sample("cert_not_after_seconds", labels[i], *served[i]->not_after);
    }

    doc.header("open_connections", "Client connections open now", "gauge");
    doc.sample("open_connections", load(limit_metrics().open_connections));
    doc.header("idle_timeouts_total", "Connections closed after IDLE_TIMEOUT_SECS without traffic", "counter");
    doc.sample("idle_timeouts_total", load(limit_metrics().idle_timeouts));

    render_signers(doc, routes, labels);
    // Families of opt-in features: present only when the feature is set up.
    if (view.proxy_protocol_in) {
        doc.header("proxy_header_errors_total", "Connections closed for a missing or invalid PROXY protocol header",
                   "counter");
        doc.sample("proxy_header_errors_total", load(global.proxy_header_errors));
    }
    render_upstreams(doc, view.upstreams);
    // The callback is both switch and source: if it is set the family is printed, and its result
    // is the value.
    if (view.access_log_dropped) {
        doc.header("access_log_dropped_total", "Access-log records dropped: the log output could not keep up",
                   "counter");
        doc.sample("access_log_dropped_total", view.access_log_dropped());
    }
    render_client_certs(doc, routes, labels);
    render_fair_share(doc, view);
    if (view.shared_ticket_keys) {
        doc.header("route_resumed_handshakes_total", "TLS handshakes that resumed a session, needing no signature",
                   "counter");
        for (std::size_t i = 0; i < routes.size(); ++i) {
            // A passthrough route leaves the handshake to its upstream, so it has no resumptions
            // of its own to report.
            if (routes[i].terminate) doc.sample("route_resumed_handshakes_total", labels[i], load(metrics_of(routes[i]).resumed));
        }
    }

    return std::move(doc).take();
}

}  // namespace vellumgate
