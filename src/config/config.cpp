#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "common/utf8.hpp"
#include "common/net.hpp"
#include "config/env.hpp"
#include "config/limits.hpp"

namespace vellumgate {

std::string SniMatcher::display() const {
    switch (kind) {
        case Kind::Exact: return value;
        case Kind::Suffix: return "*" + value;
        case Kind::Any: break;
    }
    return "*";
}

Result<SniMatcher> parse_sni_matcher(const std::string& s) {
    if (s.empty()) return Error("empty SNI matcher");
    if (s == "*" || s == "default") return SniMatcher::any();
    if (s.starts_with("*.")) {
        std::string rest = s.substr(2);
        if (rest.empty() || rest.find('*') != std::string::npos)
            return Error(fmt::format("invalid wildcard SNI matcher '{}'", s));
        return SniMatcher::suffix("." + rest);
    }
    if (s.find('*') != std::string::npos)
        return Error(fmt::format("'*' is only allowed as a '*.suffix' prefix or alone: '{}'", s));
    return SniMatcher::exact(s);
}

namespace {

using Vars = std::map<std::string, std::string>;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const std::string* lookup(const Vars& vars, const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
}

// Absent or empty gives an absent value.
std::optional<std::string> optional_text(const Vars& vars, const std::string& name) {
    const std::string* v = lookup(vars, name);
    if (!v || v->empty()) return std::nullopt;
    return *v;
}

std::string route_var(std::uint64_t n, std::string_view key) { return fmt::format("ROUTE_{}_{}", n, key); }

Result<std::string> required_text(const Vars& vars, std::uint64_t n, std::string_view key) {
    auto v = optional_text(vars, route_var(n, key));
    if (!v) return Error(fmt::format("ROUTE_{}_{} is required", n, key));
    return std::move(*v);
}

// A decimal unsigned integer that fits in `max`: an optional leading "+",
// then digits only. The error is the reason, worded for operators.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return Error("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return Error("invalid digit found in string");
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return Error("invalid digit found in string");
        auto d = static_cast<std::uint64_t>(c - '0');
        if (!overflow && (value > (max - d) / 10)) overflow = true;
        if (!overflow) value = value * 10 + d;
    }
    // Every character is checked before size is reported, so "99x" names the
    // digit rather than the size.
    if (overflow) return Error("number too large to fit in target type");
    return value;
}

// Bounds of the failover settings: a day, an hour.
constexpr std::uint64_t MAX_SIGNER_DOWN_SECS = 86'400;
constexpr std::uint64_t MAX_SIGNER_HEDGE_MS = 3'600'000;

template <class T>
Result<T> number(const Vars& vars, const char* name, T fallback) {
    const std::string* v = lookup(vars, name);
    if (!v) return fallback;
    auto parsed = parse_unsigned(*v, std::numeric_limits<T>::max());
    if (!parsed) return std::move(parsed).error().context(fmt::format("{}='{}' is not a valid number", name, *v));
    return static_cast<T>(*parsed);
}

// A token variable and its "_FILE" companion; `name` is the token variable.
Result<std::optional<TokenSource>> resolve_token(const Vars& vars, const std::string& name) {
    auto token = optional_text(vars, name);
    auto file = optional_text(vars, name + "_FILE");
    if (token && file) return Error(fmt::format("{0} and {0}_FILE are mutually exclusive", name));
    if (token) return std::optional<TokenSource>(TokenSource{TokenSource::Kind::Static, std::move(*token)});
    if (file) return std::optional<TokenSource>(TokenSource{TokenSource::Kind::File, std::move(*file)});
    return std::optional<TokenSource>();
}

// "v1" or "v2" (any case); unset is none.
Result<ProxyProtocolOut> proxy_protocol_out(const Vars& vars, const std::string& name) {
    const std::string* v = lookup(vars, name);
    if (!v) return ProxyProtocolOut::None;
    const std::string lowered = ascii_lower(*v);
    if (lowered == "v1") return ProxyProtocolOut::V1;
    if (lowered == "v2") return ProxyProtocolOut::V2;
    return Error(fmt::format("{} must be v1|v2, got '{}'", name, *v));
}

// Route numbers named by ROUTE_<n>_<anything>, in ascending order.
std::set<std::uint64_t> discover_routes(const Vars& vars) {
    std::set<std::uint64_t> indices;
    constexpr std::string_view prefix = "ROUTE_";
    for (auto it = vars.lower_bound(std::string(prefix)); it != vars.end(); ++it) {
        std::string_view name = it->first;
        if (!name.starts_with(prefix)) break;
        std::string_view rest = name.substr(prefix.size());
        auto underscore = rest.find('_');
        if (underscore == std::string_view::npos) continue;
        auto index = parse_unsigned(rest.substr(0, underscore), std::numeric_limits<std::uint64_t>::max());
        if (index) indices.insert(*index);
    }
    return indices;
}

std::vector<std::string> split_alpn(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        auto comma = text.find(',');
        std::string_view piece = trim_white_space(text.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

Result<RouteConfig> read_route(const Vars& vars, std::uint64_t n, const std::optional<TokenSource>& global_token) {
    RouteConfig route;
    route.index = n;

    auto sni_text = required_text(vars, n, "SNI");
    if (!sni_text) return std::move(sni_text).error();
    auto sni = parse_sni_matcher(ascii_lower(trim_white_space(*sni_text)));
    if (!sni) return std::move(sni).error().context(route_var(n, "SNI"));
    route.sni = std::move(*sni);

    if (const std::string* mode = lookup(vars, route_var(n, "MODE"))) {
        std::string lowered = ascii_lower(*mode);
        if (lowered == "terminate") route.mode = RouteMode::Terminate;
        else if (lowered == "passthrough") route.mode = RouteMode::Passthrough;
        else return Error(fmt::format("ROUTE_{}_MODE must be terminate|passthrough, got '{}'", n, lowered));
    }

    auto upstream = required_text(vars, n, "UPSTREAM");
    if (!upstream) return std::move(upstream).error();
    auto upstreams = split_upstreams(route_var(n, "UPSTREAM"), *upstream);
    if (!upstreams) return std::move(upstreams).error();
    route.upstream = std::move(*upstream);
    route.upstreams = std::move(*upstreams);

    if (route.mode == RouteMode::Passthrough) {
        for (std::string_view key : {"CERT", "SIGNER", "CERT_NAME"}) {
            if (lookup(vars, route_var(n, key)))
                return Error(fmt::format("ROUTE_{}: CERT/CERT_NAME/SIGNER are not allowed in passthrough mode", n));
        }
    } else {
        auto signer = required_text(vars, n, "SIGNER");
        if (!signer) return std::move(signer).error();
        route.signer = std::move(*signer);
        route.cert = optional_text(vars, route_var(n, "CERT"));
        if (auto name = optional_text(vars, route_var(n, "CERT_NAME"))) route.cert_name = ascii_lower(*name);
        if (route.cert && route.cert_name)
            return Error(fmt::format("ROUTE_{}: CERT and CERT_NAME are mutually exclusive", n));
        if (!route.cert && !route.cert_name) {
            if (route.sni.kind == SniMatcher::Kind::Any)
                return Error(fmt::format("ROUTE_{0}: catch-all (`*`) terminate routes without ROUTE_{0}_CERT need "
                                         "ROUTE_{0}_CERT_NAME to fetch the certificate from the signer",
                                         n));
            route.cert_name = route.sni.display();
        }
    }

    auto token = resolve_token(vars, route_var(n, "SIGNER_TOKEN"));
    if (!token) return std::move(token).error();
    route.token = token->has_value() ? std::move(*token) : global_token;

    if (const std::string* alpn = lookup(vars, route_var(n, "ALPN"))) route.alpn = split_alpn(*alpn);
    auto proxy_protocol = proxy_protocol_out(vars, route_var(n, "PROXY_PROTOCOL"));
    if (!proxy_protocol) return std::move(proxy_protocol).error();
    route.proxy_protocol = *proxy_protocol;
    return route;
}

// The longest a signature can take: every attempt timing out, in whole
// seconds rounded up (saturating).
std::uint64_t signer_budget_secs(const ProxyConfig& config) {
    const std::uint64_t attempts = static_cast<std::uint64_t>(config.signer_retries) + 1;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (config.signer_timeout_ms != 0 && attempts > max / config.signer_timeout_ms) return max / 1000;
    const std::uint64_t ms = config.signer_timeout_ms * attempts;
    return ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
}

}  // namespace

Result<LimitsConfig> LimitsConfig::from_env(const ProxyConfig& base) { return from_vars(environment_snapshot(), base); }

Result<LimitsConfig> LimitsConfig::from_vars(const Vars& vars, const ProxyConfig& config) {
    LimitsConfig limits;
    constexpr std::uint64_t MAX_HANDSHAKE_SECS = 3600;
    const std::uint64_t budget = signer_budget_secs(config);
    if (lookup(vars, "TLS_HANDSHAKE_TIMEOUT_SECS")) {
        auto secs = number<std::uint64_t>(vars, "TLS_HANDSHAKE_TIMEOUT_SECS", 0);
        if (!secs) return std::move(secs).error();
        if (*secs < 1 || *secs > MAX_HANDSHAKE_SECS)
            return Error(fmt::format("TLS_HANDSHAKE_TIMEOUT_SECS must be between 1 and {}, got {}",
                                     MAX_HANDSHAKE_SECS, *secs));
        if (*secs < budget)
            return Error(fmt::format("TLS_HANDSHAKE_TIMEOUT_SECS={} is shorter than the signer's worst case of {}s "
                                     "(SIGNER_TIMEOUT_MS x (1 + SIGNER_RETRIES))",
                                     *secs, budget));
        limits.tls_handshake_timeout_secs = *secs;
    } else {
        const std::uint64_t with_margin = budget > MAX_HANDSHAKE_SECS ? budget : budget + 5;
        limits.tls_handshake_timeout_secs = with_margin > 10 ? with_margin : 10;
    }

    auto idle = number<std::uint64_t>(vars, "IDLE_TIMEOUT_SECS", limits.idle_timeout_secs);
    if (!idle) return std::move(idle).error();
    limits.idle_timeout_secs = *idle;

    if (lookup(vars, "MAX_CONNECTIONS")) {
        auto max = number<std::uint64_t>(vars, "MAX_CONNECTIONS", 0);
        if (!max) return std::move(max).error();
        if (*max < 1) return Error("MAX_CONNECTIONS must be at least 1");
        limits.max_connections = *max;
    }

    auto in_flight = number<std::uint64_t>(vars, "SIGNER_MAX_IN_FLIGHT", limits.signer_max_in_flight);
    if (!in_flight) return std::move(in_flight).error();
    if (*in_flight < 1) return Error("SIGNER_MAX_IN_FLIGHT must be at least 1");
    limits.signer_max_in_flight = *in_flight;

    auto jobs = number<std::uint64_t>(vars, "SIGNER_JOBS_PER_WORKER", limits.signer_jobs_per_worker);
    if (!jobs) return std::move(jobs).error();
    if (*jobs > MAX_SIGNER_JOBS_PER_WORKER)
        return Error(fmt::format("SIGNER_JOBS_PER_WORKER must be at most {}, got {}", MAX_SIGNER_JOBS_PER_WORKER,
                                 *jobs));
    limits.signer_jobs_per_worker = *jobs;
    return limits;
}

Result<std::vector<std::string>> split_upstreams(const std::string& name, const std::string& text) {
    if (text.find(',') == std::string::npos) return std::vector<std::string>{text};
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string_view item = std::string_view(text).substr(start, comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.empty()) return Error(fmt::format("{} has an empty address in '{}'", name, text));
        const auto host_port = split_host_port(item);
        if (!host_port || host_port->host.empty() || !host_port->port)
            return Error(fmt::format("{}: '{}' is not host:port", name, item));
        out.emplace_back(item);
        if (comma == text.size()) break;
        start = comma + 1;
    }
    return out;
}

Result<ProxyConfig> ProxyConfig::from_env() { return from_vars(environment_snapshot()); }

Result<ProxyConfig> ProxyConfig::from_vars(const Vars& vars) {
    ProxyConfig config;
    if (const std::string* listen = lookup(vars, "PROXY_LISTEN")) config.listen = *listen;

    auto timeout = number<std::uint64_t>(vars, "SIGNER_TIMEOUT_MS", config.signer_timeout_ms);
    if (!timeout) return std::move(timeout).error();
    config.signer_timeout_ms = *timeout;

    auto retries = number<std::uint32_t>(vars, "SIGNER_RETRIES", config.signer_retries);
    if (!retries) return std::move(retries).error();
    config.signer_retries = *retries;

    auto global_token = resolve_token(vars, "SIGNER_TOKEN");
    if (!global_token) return std::move(global_token).error();

    for (std::uint64_t n : discover_routes(vars)) {
        auto route = read_route(vars, n, *global_token);
        if (!route) return std::move(route).error();
        config.routes.push_back(std::move(*route));
    }

    config.default_upstream = optional_text(vars, "PROXY_DEFAULT_UPSTREAM");
    if (config.default_upstream) {
        auto upstreams = split_upstreams("PROXY_DEFAULT_UPSTREAM", *config.default_upstream);
        if (!upstreams) return std::move(upstreams).error();
        config.default_upstreams = std::move(*upstreams);
    }
    auto default_proxy_protocol = proxy_protocol_out(vars, "PROXY_DEFAULT_UPSTREAM_PROXY_PROTOCOL");
    if (!default_proxy_protocol) return std::move(default_proxy_protocol).error();
    config.default_proxy_protocol = *default_proxy_protocol;
    if (const std::string* accept = lookup(vars, "PROXY_ACCEPT_PROXY_PROTOCOL")) {
        if (*accept == "1") config.accept_proxy_protocol = true;
        else if (*accept != "0")
            return Error(fmt::format("PROXY_ACCEPT_PROXY_PROTOCOL must be 0 or 1, got '{}'", *accept));
    }
    if (config.routes.empty() && !config.default_upstream)
        return Error("no routes configured: set at least ROUTE_0_SNI and ROUTE_0_UPSTREAM (or PROXY_DEFAULT_UPSTREAM)");

    auto refresh = number<std::uint64_t>(vars, "CERT_REFRESH_SECS", config.cert_refresh_secs);
    if (!refresh) return std::move(refresh).error();
    config.cert_refresh_secs = *refresh;

    auto copy_buffer = number<std::uint64_t>(vars, "COPY_BUFFER_BYTES", config.copy_buffer_bytes);
    if (!copy_buffer) return std::move(copy_buffer).error();
    if (*copy_buffer < 4096 || *copy_buffer > 1048576)
        return Error(fmt::format("COPY_BUFFER_BYTES='{}' is out of range: 4096 to 1048576", *copy_buffer));
    config.copy_buffer_bytes = *copy_buffer;
    auto fail = number<std::uint32_t>(vars, "UPSTREAM_FAIL_SECS", 10);
    if (!fail) return std::move(fail).error();
    config.upstream_fail_secs = *fail;

    auto grace = number<std::uint32_t>(vars, "SHUTDOWN_GRACE_SECS", 30);
    if (!grace) return std::move(grace).error();
    config.shutdown_grace_secs = *grace;

    config.metrics_listen = optional_text(vars, "METRICS_LISTEN");

    if (auto auth = optional_text(vars, "METRICS_BASIC_AUTH")) {
        auto colon = auth->find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == auth->size())
            return Error("METRICS_BASIC_AUTH must be user:password");
        config.metrics_basic_auth = BasicAuth{auth->substr(0, colon), auth->substr(colon + 1)};
    }

    // Failover settings; they only matter to routes with several signers.
    auto down = number<std::uint64_t>(vars, "SIGNER_DOWN_SECS", config.signer_down_secs);
    if (!down) return std::move(down).error();
    if (*down > MAX_SIGNER_DOWN_SECS)
        return Error(fmt::format("SIGNER_DOWN_SECS='{}' must be at most {}", *down, MAX_SIGNER_DOWN_SECS));
    config.signer_down_secs = *down;
    auto hedge = number<std::uint64_t>(vars, "SIGNER_HEDGE_MS", config.signer_hedge_ms);
    if (!hedge) return std::move(hedge).error();
    if (*hedge > MAX_SIGNER_HEDGE_MS)
        return Error(fmt::format("SIGNER_HEDGE_MS='{}' must be at most {}", *hedge, MAX_SIGNER_HEDGE_MS));
    config.signer_hedge_ms = *hedge;
    return config;
}

}  // namespace vellumgate
