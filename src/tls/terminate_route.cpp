/*
 * Turns one route's settings into its TLS settings and certificate resolver, stopping at the first
 * error. The signer's address, token, timeout and retry count are gathered first, because fetching
 * a chain from the signer already needs them. The chain, from a file or from the signer, becomes a
 * certified key; the resolver holds that key, and the TLS settings are built on the resolver. Name
 * lookup, file reads and the fetch run in line, so the call can block. Errors carry the route's
 * number so that the setting at fault can be found.
 */
#include "tls/terminate_route.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include "certs/query.hpp"
#include "common/log.hpp"
#include "proxy/refresh.hpp"
#include "remote_key/config.hpp"
#include "tls/certified_key.hpp"
#include "tls/resolver.hpp"
#include "tls/server_config.hpp"

namespace vellumgate {
namespace {

// The first address the system resolver gives for "host:port" (IPv6
// literals in brackets). A literal address needs no lookup.
Result<asio::ip::udp::endpoint> resolve_signer(const std::string& text, std::uint64_t n) {
    const std::string context = fmt::format("ROUTE_{}_SIGNER '{}'", n, text);
    // The last colon splits host from port, because an IPv6 address has colons of its own:
    // "[::1]:7000" gives "[::1]" and "7000". A missing colon, an empty host and an empty port are
    // turned down here.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return Error("invalid socket address: expected host:port").context(context);
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // getaddrinfo takes an IPv6 literal without its brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port_value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_value);
    // The whole port text must be digits: "70x" stops at the x and fails the end test. "70000"
    // parses well and fails the range test.
    if (ec != std::errc{} || end != port.data() + port.size() || port_value > 65535)
        return Error("invalid port number").context(context);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With a socket type given, getaddrinfo does not repeat an address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means that the real cause is in errno; the other codes have a text of their
        // own.
        std::string detail = rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc);
        return Error(std::move(detail)).context(context);
    }
    std::optional<asio::ip::udp::endpoint> first;
    for (addrinfo* ai = list; ai && !first; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        asio::ip::udp::endpoint ep;
        // The bytes copied include the family and the port, which getaddrinfo filled in from the
        // port text. They are copied out because freeaddrinfo below releases the list.
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        first = ep;
    }
    freeaddrinfo(list);
    if (!first) return Error(fmt::format("{} resolved to nothing", context));
    return *first;
}

// The whole file, byte for byte: a trailing newline is part of the token.
Result<std::vector<std::uint8_t>> read_token_file(const std::string& path, std::uint64_t n) {
    // Stream calls need not set errno. Clearing it keeps an older error out of the message, and
    // EIO stands in when no cause was left.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Error::from(std::error_code(errno ? errno : EIO, std::system_category()))
            .context(fmt::format("ROUTE_{}: read signer token file {}", n, path));
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return Error::from(std::error_code(errno ? errno : EIO, std::system_category()))
            .context(fmt::format("ROUTE_{}: read signer token file {}", n, path));
    }
    return bytes;
}

}  // namespace

Result<TerminateRouteParts> build_terminate_route(const RouteConfig& route, const ProxyConfig& config,
                                                  std::shared_ptr<RouteMetrics> metrics, Runtime& runtime) {
    const std::uint64_t n = route.index;
    const std::string route_context = fmt::format("ROUTE_{}", n);
    if (!route.signer) return Error(fmt::format("ROUTE_{}_SIGNER is required", n));

    auto signer_addr = resolve_signer(*route.signer, n);
    if (!signer_addr) return std::move(signer_addr).error();

    auto cfg = std::make_shared<RemoteKeyConfig>();
    if (route.token) {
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
    cfg->signer_addr = *signer_addr;
    // No leaf has been loaded yet, so the id starts at zero. The id logged further down comes from
    // the built key.
    cfg->certificate_id = 0;
    cfg->retries = config.signer_retries;

    DerChain chain;
    const char* source = "file";
    // A chain file takes precedence over a certificate name: with both set, nothing is fetched
    // from the signer here.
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

    auto resolver = std::make_shared<SwappableCertResolver>(built->key);
    // The resolver is shared: the TLS settings, the returned parts and the refresh task, if there
    // is one, all refer to the same object.
    auto tls = build_server_config(resolver, route.alpn);
    if (!tls) return std::move(tls).error().context(route_context);

    VG_INFO("vellumgate::proxy", "route: terminate", log::field("route", n), log::field("sni", route.sni.display()),
            log::field("upstream", route.upstream), log::field("signer", format_endpoint(cfg->signer_addr)),
            log::quoted("certificate_id", format_certificate_id(built->certificate_id)),
            log::quoted("source", source));

    // An interval of zero turns refreshing off. The task starts after the last step that can
    // return an error, so a route that fails to build leaves none running. It gets its own
    // reference to the resolver, before the return below moves this one away.
    if (route.cert_name && config.cert_refresh_secs != 0) {
        start_refresh_task(RefreshTaskParams{resolver, cfg, *route.cert_name, config.cert_refresh_secs, n, metrics},
                           runtime);
    }
    return TerminateRouteParts{std::move(tls).value(), std::move(resolver)};
}

}  // namespace vellumgate
