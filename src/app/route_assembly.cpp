/*
 * Turns the configuration of one route into a running Route plus the parameters of the background
 * tasks it needs. build_route copies the plain settings and is then done for passthrough. For
 * terminate it calls build_terminate_route, which needs signers and token first, then the
 * certificate chain, then the key, and last the TLS settings. An error at any step ends the build,
 * so no half-built route is returned. The task parameters share their objects with the route
 * instead of holding copies.
 */
#include "app/route_assembly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "certs/query.hpp"
#include "common/log.hpp"
#include "proxy/upstream_pool.hpp"
#include "common/net.hpp"
#include "remote_key/config.hpp"
#include "remote_key/signer_pool.hpp"
#include "tls/certified_key.hpp"
#include "tls/client_trust.hpp"
#include "tls/resolver.hpp"
#include "tls/server_config.hpp"

namespace vellumgate {
namespace {

// The first address the system resolver gives for "host:port" (IPv6
// literals in brackets). A literal address needs no lookup.
Result<asio::ip::udp::endpoint> resolve_signer(const std::string& text, std::uint64_t n) {
    const std::string context = fmt::format("ROUTE_{}_SIGNER '{}'", n, text);
    auto split = split_host_port(text);
    // "host:" fails here because its port text is empty, while a port that is written but unusable
    // gets the message below.
    if (!split || !split->host_written || split->port_text.empty())
        return Error("invalid socket address: expected host:port").context(context);
    if (!split->port) return Error("invalid port number").context(context);
    auto found = lookup_host(split->host, *split->port, LookupKind::Datagram);
    if (!found) return std::move(found).error().context(context);
    // A lookup can succeed with an empty list, and front() on that would be undefined behaviour.
    if (found->empty()) return Error(fmt::format("{} resolved to nothing", context));
    const auto& first = found->front();
    // Only the first address is used; further results are not kept as alternatives.
    return asio::ip::udp::endpoint(first.address(), first.port());
}

// ROUTE_<n>_SIGNER: one host:port, or several separated by commas (white
// space around each trimmed), each resolved as above.
Result<std::vector<asio::ip::udp::endpoint>> resolve_signers(const std::string& text, std::uint64_t n) {
    if (text.find(',') == std::string::npos) {
        auto one = resolve_signer(text, n);
        if (!one) return std::move(one).error();
        return std::vector<asio::ip::udp::endpoint>{*one};
    }
    std::vector<asio::ip::udp::endpoint> out;
    std::size_t start = 0;
    while (true) {
        // For "a:1, b:2" the first comma is at 3 and the piece is "a:1". The next search starts at
        // 4, finds no comma, takes " b:2" and trims it to "b:2", and the loop ends.
        auto comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto first = piece.find_first_not_of(" \t");
        auto last = piece.find_last_not_of(" \t");
        piece = first == std::string::npos ? std::string() : piece.substr(first, last - first + 1);
        // A trailing comma leaves an empty last piece, so "a:1," is refused, as is "a:1,,b:2".
        if (piece.empty()) return Error(fmt::format("ROUTE_{}_SIGNER '{}': empty signer address in the list", n, text));
        auto addr = resolve_signer(piece, n);
        if (!addr) return std::move(addr).error();
        // Compared after the lookup, so two different names that lead to the same address and port
        // are caught too. A text with a comma thus yields at least two distinct endpoints or an
        // error.
        if (std::find(out.begin(), out.end(), *addr) != out.end())
            return Error(fmt::format("ROUTE_{}_SIGNER '{}': {} is listed twice", n, text, format_endpoint(*addr)));
        out.push_back(*addr);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// The whole file, byte for byte: a trailing newline is part of the token.
Result<std::vector<std::uint8_t>> read_token_file(const std::string& path, std::uint64_t n) {
    // A stream need not set errno on failure. Clearing it keeps an older error from being
    // reported, and a value still 0 becomes EIO.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Error::from(std::error_code(errno ? errno : EIO, std::system_category()))
            .context(fmt::format("ROUTE_{}: read signer token file {}", n, path));
    }
    // Stream buffer iterators skip no white space. The extra parentheses keep this line from being
    // parsed as a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return Error::from(std::error_code(errno ? errno : EIO, std::system_category()))
            .context(fmt::format("ROUTE_{}: read signer token file {}", n, path));
    }
    return bytes;
}

// signer_pool is null for a single signer, client_trust is null without a client CA, and refresh
// is empty when no refresh is to run.
struct TerminateRouteParts {
    std::shared_ptr<TlsServerConfig> tls;
    std::shared_ptr<SwappableCertResolver> resolver;
    std::optional<RefreshTaskParams> refresh;
    std::shared_ptr<const SignerPool> signer_pool;
    std::shared_ptr<ClientTrust> client_trust;
};

// Resolves the signer, reads the token, loads or fetches the chain, builds
// the certified key and the TLS settings, and logs the route.
Result<TerminateRouteParts> build_terminate_route(const RouteConfig& route, const ProxyConfig& config,
                                                  const std::shared_ptr<RouteMetrics>& metrics,
                                                  const SigningLimits& limits) {
    const std::uint64_t n = route.index;
    const std::string route_context = fmt::format("ROUTE_{}", n);
    if (!route.signer) return Error(fmt::format("ROUTE_{}_SIGNER is required", n));

    auto signer_addrs = resolve_signers(*route.signer, n);
    if (!signer_addrs) return std::move(signer_addrs).error();

    // Shared, because the refresh parameters keep using this configuration after the route is
    // built.
    auto cfg = std::make_shared<RemoteKeyConfig>();
    if (route.token) {
        // A static source holds the token itself in value; otherwise value is the path of a file
        // that holds it.
        if (route.token->kind == TokenSource::Kind::Static) {
            cfg->token.assign(route.token->value.begin(), route.token->value.end());
        } else {
            auto bytes = read_token_file(route.token->value, n);
            if (!bytes) return std::move(bytes).error();
            cfg->token = std::move(bytes).value();
        }
    }
    // Saturate rather than wrap: a value beyond the representable range
    // means "wait without deadline" to the exchange, never a zero timeout.
    constexpr auto max_ms = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    cfg->timeout = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::min(config.signer_timeout_ms, max_ms)));
    // The first signer listed is set as the direct address even when a pool is added below.
    cfg->signer_addr = signer_addrs->front();
    std::shared_ptr<SignerPool> pool;
    if (signer_addrs->size() > 1) {
        // Members keep the order of the setting, and each gets counters of its own. The same pool
        // goes into the key configuration and the route, so the metrics view reads the members
        // that signing was given.
        pool = std::make_shared<SignerPool>();
        for (const auto& addr : *signer_addrs)
            pool->members.push_back({signer_health(addr), std::make_shared<SignerMetrics>()});
        pool->down_for = std::chrono::seconds(config.signer_down_secs);
        pool->hedge = std::chrono::milliseconds(config.signer_hedge_ms);
        cfg->pool = pool;
    }
    // No leaf is known yet, but query_certificate below already takes this configuration, so its
    // signer, token and timeout must be set by now.
    cfg->certificate_id = 0;
    cfg->retries = config.signer_retries;
    cfg->sign_cap = limits.sign_cap;

    DerChain chain;
    const char* source = "file";
    // A certificate file wins when both a file and a name are configured.
    if (route.cert) {
        auto loaded = load_chain_file(*route.cert);
        if (!loaded) return std::move(loaded).error().context(route_context);
        chain = std::move(loaded).value();
    } else if (route.cert_name) {
        source = "signer";
        // The reply's own certificate id is not used: the signing key takes
        // the id of the leaf it is built from.
        auto fetched = query_certificate(*cfg, *route.cert_name);
        if (!fetched) return std::move(fetched).error().context(route_context + ": bootstrap certificate from signer");
        chain = std::move(fetched->chain);
    } else {
        return Error(fmt::format("ROUTE_{}_CERT or ROUTE_{}_CERT_NAME is required", n, n));
    }

    auto built = build_certified_key(std::move(chain), *cfg, metrics);
    if (!built) return std::move(built).error().context(route_context);

    std::shared_ptr<ClientTrust> client_trust;
    if (route.client_ca) {
        // The last value is false only for ClientAuth::Optional.
        auto loaded = ClientTrust::load(ClientTrustFiles{*route.client_ca, route.client_crl,
                                                         route.client_auth != ClientAuth::Optional});
        if (!loaded) return std::move(loaded).error().context(route_context);
        client_trust = std::move(loaded).value();
    }

    // The TLS settings and the refresh parameters get this same resolver, so replacing the
    // certificate through it needs no new TLS settings.
    auto resolver = std::make_shared<SwappableCertResolver>(built->key);
    auto tls = build_server_config(resolver, route.alpn, limits.jobs_per_worker,
                                   static_cast<std::size_t>(config.tls13_tickets), client_trust);
    if (!tls) return std::move(tls).error().context(route_context);
    if (!route.alpn_strict) (*tls)->set_alpn_strict(false);

    // Logged only once every part has been built, so this line means that the terminate route is
    // complete.
    VG_INFO("vellumgate::proxy", "route: terminate", log::field("route", n), log::field("sni", route.sni.display()),
            log::field("upstream", route.upstream), log::field("signer", pool ? pool->addresses() : format_endpoint(cfg->signer_addr)),
            log::quoted("certificate_id", format_certificate_id(built->certificate_id)),
            log::quoted("source", source));

    TerminateRouteParts parts{std::move(tls).value(), resolver, std::nullopt, pool, client_trust};
    // A refresh asks the signer by name, so a route without a certificate name gets none, and an
    // interval of 0 turns it off.
    if (route.cert_name && config.cert_refresh_secs != 0)
        parts.refresh = RefreshTaskParams{resolver, cfg, *route.cert_name, config.cert_refresh_secs, n, metrics};
    return parts;
}

}  // namespace

Result<AssembledRoute> build_route(const RouteConfig& rc, const ProxyConfig& config, const SigningLimits& limits) {
    AssembledRoute out;
    Route& route = out.route;
    route.index = rc.index;
    route.sni = rc.sni;
    route.mode = rc.mode;
    route.upstream = rc.upstream;
    route.cert = rc.cert;
    route.cert_name = rc.cert_name;
    route.signer = rc.signer;
    route.token = rc.token;
    route.alpn = rc.alpn;
    route.proxy_protocol = rc.proxy_protocol;
    route.alpn_match = rc.alpn_match;
    // Created before the terminate parts, because the signing key and the refresh parameters take
    // the same counters.
    route.metrics = std::make_shared<RouteMetrics>();
    route.upstream_pool =
        std::make_shared<const UpstreamPool>(rc.upstreams, std::chrono::seconds(config.upstream_fail_secs));

    if (rc.mode == RouteMode::Passthrough) {
        // The matcher's display form and the upstream are displayed values,
        // printed bare like addresses.
        VG_INFO("vellumgate::proxy", "route: passthrough", log::field("route", rc.index),
                log::field("sni", rc.sni.display()), log::field("upstream", rc.upstream));
        return out;
    }

    // Uses the caller's rc, not the Route being filled, and moves its results over only after
    // success.
    auto parts = build_terminate_route(rc, config, route.metrics, limits);
    if (!parts) return std::move(parts).error();
    route.tls = std::move(parts->tls);
    route.resolver = std::move(parts->resolver);
    out.refresh = std::move(parts->refresh);
    route.signer_pool = std::move(parts->signer_pool);
    // Client authentication follows from a loaded trust store. Without one,
    // proxy_protocol_client_cert is not copied from the configuration and keeps its default.
    if (parts->client_trust) {
        route.client_auth = true;
        route.proxy_protocol_client_cert = rc.proxy_protocol_client_cert;
        // The trust store is shared with the TLS settings built from it, and its task takes the
        // certificate refresh interval.
        out.client_trust = ClientTrustTaskParams{std::move(parts->client_trust), rc.index, config.cert_refresh_secs};
    }
    return out;
}

}  // namespace vellumgate

