/*
 * Turns environment variables into a ProxyConfig. from_env has the proxy section read into a
 * Reading; the routes step finds the route numbers in use, builds one RouteConfig for each in
 * ascending order, and then checks the list as a whole for routes that could never be chosen.
 * Within a route the mode is settled early, because the rules for certificates, client
 * authentication and ALPN depend on it. The first problem found ends the work and comes back as an
 * Error, so a caller never gets a partly read config.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "common/net.hpp"
#include "common/utf8.hpp"
#include "config/env.hpp"
#include "config/parse.hpp"
#include "config/settings.hpp"

namespace vellumgate {

// A suffix value keeps its leading dot, so ".example.com" is shown as "*.example.com". read_route
// also uses this text as the default certificate name.
std::string SniMatcher::display() const {
    switch (kind) {
        case Kind::Exact: return value;
        case Kind::Suffix: return "*" + value;
        case Kind::Any: break;
    }
    return "*";
}

// Expects trimmed, lower-cased text, which read_route supplies. "*.example.com" becomes the suffix
// ".example.com", while "*" and "default" match any name. A bare "*." or a star anywhere else, as
// in "*.a.*" or "a*", is an error.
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

using settings::ascii_lower;
using settings::optional_text;
using settings::parse_unsigned;
using settings::route_key;

std::string route_var(std::uint64_t n, std::string_view key) { return fmt::format("ROUTE_{}_{}", n, key); }

Result<std::string> required_text(const Environment& env, std::uint64_t n, std::string_view key) {
    auto v = optional_text(env, route_var(n, key));
    if (!v) return Error(fmt::format("ROUTE_{}_{} is required", n, key));
    return std::move(*v);
}

// Route numbers named by ROUTE_<n>_<anything>, in ascending order.
std::set<std::uint64_t> discover_routes(const Environment& env) {
    std::set<std::uint64_t> indices;
    constexpr std::string_view prefix = "ROUTE_";
    const Environment::Vars& vars = env.text_vars();
    // The scan relies on the names being sorted: it starts at the first name not below the prefix,
    // and the first name without the prefix ends it.
    for (auto it = vars.lower_bound(prefix); it != vars.end(); ++it) {
        std::string_view name = it->first;
        if (!name.starts_with(prefix)) break;
        std::string_view rest = name.substr(prefix.size());
        auto underscore = rest.find('_');
        // ROUTE_2_SNI leaves "2_SNI" and names route 2. A name with no second underscore, such as
        // ROUTE_2, is skipped without an error.
        if (underscore == std::string_view::npos) continue;
        auto index = parse_unsigned(rest.substr(0, underscore), std::numeric_limits<std::uint64_t>::max());
        // Any key is enough to make a route, so a lone ROUTE_3_ALPN makes read_route fail on the
        // missing SNI. The set merges the several variables of one route.
        if (index) indices.insert(*index);
    }
    return indices;
}

// Empty pieces are dropped and order is kept: "h2, ,http/1.1" gives h2 and http/1.1, and blank
// text gives an empty list.
std::vector<std::string> split_alpn(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        auto comma = text.find(',');
        // With no comma left, comma is npos and substr takes all the rest, so the last piece is
        // added before the loop ends.
        std::string_view piece = trim_white_space(text.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// ROUTE_<n>_CLIENT_CA, _CLIENT_AUTH, _CLIENT_CRL and
// _PROXY_PROTOCOL_CLIENT_CERT: terminate routes only; AUTH and CRL need a CA.
Status read_client_auth(const Environment& env, std::uint64_t n, RouteConfig& route) {
    const std::string auth_name = route_var(n, route_key("CLIENT_AUTH"));
    const std::string crl_name = route_var(n, route_key("CLIENT_CRL"));
    const std::string cert_name = route_var(n, route_key("PROXY_PROTOCOL_CLIENT_CERT"));
    route.client_ca = optional_text(env, route_var(n, route_key("CLIENT_CA")));
    route.client_crl = optional_text(env, crl_name);
    const std::string* auth = env.text(auth_name);
    const std::string* leaf = env.text(cert_name);
    if (route.mode == RouteMode::Passthrough) {
        // Being set is the error here, whatever the value: PROXY_PROTOCOL_CLIENT_CERT=0 is refused
        // as well. The same goes for the check without a CA below.
        if (route.client_ca || route.client_crl || auth || leaf)
            return Error(fmt::format("ROUTE_{}: CLIENT_CA/CLIENT_AUTH/CLIENT_CRL/PROXY_PROTOCOL_CLIENT_CERT are not "
                                     "allowed in passthrough mode",
                                     n));
        return Ok{};
    }
    if (!route.client_ca) {
        if (auth || route.client_crl || leaf)
            return Error(fmt::format("ROUTE_{0}_CLIENT_AUTH, ROUTE_{0}_CLIENT_CRL and "
                                     "ROUTE_{0}_PROXY_PROTOCOL_CLIENT_CERT need ROUTE_{0}_CLIENT_CA",
                                     n));
        return Ok{};
    }
    // A CA alone makes client certificates mandatory; only CLIENT_AUTH=optional relaxes that.
    route.client_auth = ClientAuth::Required;
    if (auth) {
        const std::string lowered = ascii_lower(*auth);
        if (lowered == "optional") route.client_auth = ClientAuth::Optional;
        else if (lowered != "required")
            return Error(fmt::format("{} must be required|optional, got '{}'", auth_name, lowered));
    }
    if (leaf) {
        if (*leaf == "1") route.proxy_protocol_client_cert = true;
        else if (*leaf != "0") return Error(fmt::format("{} must be 0 or 1, got '{}'", cert_name, *leaf));
        // Reads route.proxy_protocol, so read_route must have parsed PROXY_PROTOCOL before it
        // calls this function.
        if (route.proxy_protocol_client_cert && route.proxy_protocol != ProxyProtocolOut::V2)
            return Error(fmt::format("{} needs ROUTE_{}_PROXY_PROTOCOL=v2", cert_name, n));
    }
    return Ok{};
}
Status read_alpn_routing(const Environment& env, RouteConfig& route);

// Fills one route step by step and returns at the first error. The order matters, since later
// steps read the SNI, mode, proxy protocol and ALPN list stored by earlier ones.
Result<RouteConfig> read_route(const Environment& env, std::uint64_t n, const std::optional<TokenSource>& global_token) {
    RouteConfig route;
    route.index = n;

    auto sni_text = required_text(env, n, route_key("SNI"));
    if (!sni_text) return std::move(sni_text).error();
    // Trimming and lower-casing come first, so " *.Example.COM " ends up as the suffix
    // ".example.com".
    auto sni = parse_sni_matcher(ascii_lower(trim_white_space(*sni_text)));
    if (!sni) return std::move(sni).error().context(route_var(n, route_key("SNI")));
    route.sni = std::move(*sni);

    // When MODE is unset, the route keeps the mode that RouteConfig starts with.
    if (const std::string* mode = env.text(route_var(n, route_key("MODE")))) {
        std::string lowered = ascii_lower(*mode);
        if (lowered == "terminate") route.mode = RouteMode::Terminate;
        else if (lowered == "passthrough") route.mode = RouteMode::Passthrough;
        else return Error(fmt::format("ROUTE_{}_MODE must be terminate|passthrough, got '{}'", n, lowered));
    }

    auto upstream = required_text(env, n, route_key("UPSTREAM"));
    if (!upstream) return std::move(upstream).error();
    auto upstreams = split_upstreams(route_var(n, route_key("UPSTREAM")), *upstream);
    if (!upstreams) return std::move(upstreams).error();
    // The text is moved only now, after split_upstreams has read it; the route keeps both the raw
    // text and the split list.
    route.upstream = std::move(*upstream);
    route.upstreams = std::move(*upstreams);

    if (route.mode == RouteMode::Passthrough) {
        for (std::string_view key : {route_key("CERT"), route_key("SIGNER"), route_key("CERT_NAME")}) {
            if (env.text(route_var(n, key)))
                return Error(fmt::format("ROUTE_{}: CERT/CERT_NAME/SIGNER are not allowed in passthrough mode", n));
        }
    } else {
        auto signer = required_text(env, n, route_key("SIGNER"));
        if (!signer) return std::move(signer).error();
        route.signer = std::move(*signer);
        route.cert = optional_text(env, route_var(n, route_key("CERT")));
        if (auto name = optional_text(env, route_var(n, route_key("CERT_NAME")))) route.cert_name = ascii_lower(*name);
        if (route.cert && route.cert_name)
            return Error(fmt::format("ROUTE_{}: CERT and CERT_NAME are mutually exclusive", n));
        // With neither variable set, the SNI text names the certificate to fetch, star included:
        // "*.example.com" stays as it is. A catch-all has no name to offer, so it must set
        // CERT_NAME.
        if (!route.cert && !route.cert_name) {
            if (route.sni.kind == SniMatcher::Kind::Any)
                return Error(fmt::format("ROUTE_{0}: catch-all (`*`) terminate routes without ROUTE_{0}_CERT need "
                                         "ROUTE_{0}_CERT_NAME to fetch the certificate from the signer",
                                         n));
            route.cert_name = route.sni.display();
        }
    }

    auto token = settings::resolve_token(env, route_var(n, route_key("SIGNER_TOKEN")));
    if (!token) return std::move(token).error();
    // The result wraps an optional: a failed result has already returned above, and an empty
    // optional means the route sets no token of its own and takes the global one.
    route.token = token->has_value() ? std::move(*token) : global_token;

    if (const std::string* alpn = env.text(route_var(n, route_key("ALPN")))) route.alpn = split_alpn(*alpn);
    auto proxy_protocol = settings::proxy_protocol_out(env, route_var(n, route_key("PROXY_PROTOCOL")));
    if (!proxy_protocol) return std::move(proxy_protocol).error();
    route.proxy_protocol = *proxy_protocol;
    if (Status client = read_client_auth(env, n, route); !client) return std::move(client).error();

    // Comes after MODE and ALPN are stored, because it checks the match list against both.
    if (Status alpn = read_alpn_routing(env, route); !alpn) return std::move(alpn).error();
    return route;
}

// ROUTE_<n>_ALPN_MATCH and ROUTE_<n>_ALPN_STRICT, and what they ask of the
// route's own ALPN list: a terminate route chosen for a protocol must be
// able to negotiate it, so it lists every protocol it matches (its list is
// the match list when ROUTE_<n>_ALPN is unset).
Status read_alpn_routing(const Environment& env, RouteConfig& route) {
    const std::uint64_t n = route.index;
    if (const std::string* match = env.text(route_var(n, route_key("ALPN_MATCH")))) {
        route.alpn_match = split_alpn(*match);
        // A variable that is set but holds only commas or blanks is an error, not the same as
        // leaving it unset.
        if (route.alpn_match.empty()) return Error(fmt::format("ROUTE_{}_ALPN_MATCH lists no protocol", n));
        for (const std::string& name : route.alpn_match) {
            // ALPN sends each protocol name with a one-byte length, so a longer name could never
            // appear in a ClientHello.
            if (name.size() > 255)
                return Error(fmt::format("ROUTE_{}_ALPN_MATCH: '{}' is longer than 255 bytes", n, name));
        }
    }
    const std::string* strict = env.text(route_var(n, route_key("ALPN_STRICT")));
    if (strict) {
        if (*strict != "0" && *strict != "1")
            return Error(fmt::format("ROUTE_{}_ALPN_STRICT must be 0 or 1, got '{}'", n, *strict));
        route.alpn_strict = *strict == "1";
    }
    // A passthrough route may still be chosen by ALPN_MATCH; only ALPN_STRICT is refused.
    // Returning here also leaves route.alpn as it was read.
    if (route.mode == RouteMode::Passthrough) {
        if (strict) return Error(fmt::format("ROUTE_{0}_ALPN_STRICT: route {0} is passthrough and negotiates no ALPN", n));
        return Ok{};
    }
    if (route.alpn.empty()) {
        route.alpn = route.alpn_match;
    } else {
        for (const std::string& name : route.alpn_match) {
            if (std::find(route.alpn.begin(), route.alpn.end(), name) == route.alpn.end())
                return Error(fmt::format("ROUTE_{0}_ALPN_MATCH: '{1}' is not in ROUTE_{0}_ALPN, so the route would be "
                                         "chosen for a protocol it does not negotiate",
                                         n, name));
        }
    }
    // Tested after the fill-in above, so ALPN_MATCH alone satisfies it. The test is on the
    // variable being set, so ALPN_STRICT=0 needs a list too.
    if (strict && route.alpn.empty())
        return Error(fmt::format("ROUTE_{0}_ALPN_STRICT needs ROUTE_{0}_ALPN or ROUTE_{0}_ALPN_MATCH", n));
    return Ok{};
}

// Among routes of one SNI, a route whose ALPN_MATCH protocols an earlier
// one's all cover would never be chosen.
Status check_alpn_shadowing(const std::vector<RouteConfig>& routes) {
    // Routes stand in ascending number order, so a lower position is an earlier route. With one
    // SNI, h2,http/1.1 followed by h2 is an error, while h2 followed by h2,http/1.1 passes because
    // http/1.1 can still reach the later route.
    for (std::size_t j = 0; j < routes.size(); ++j) {
        const RouteConfig& later = routes[j];
        // Routes without a match list must be left out: all_of is true for an empty list and would
        // report them as covered.
        if (later.alpn_match.empty()) continue;
        for (std::size_t i = 0; i < j; ++i) {
            const RouteConfig& earlier = routes[i];
            if (earlier.alpn_match.empty() || !(earlier.sni == later.sni)) continue;
            const bool covered = std::all_of(later.alpn_match.begin(), later.alpn_match.end(), [&](const std::string& p) {
                return std::find(earlier.alpn_match.begin(), earlier.alpn_match.end(), p) != earlier.alpn_match.end();
            });
            if (covered)
                return Error(fmt::format("ROUTE_{}_ALPN_MATCH: ROUTE_{} has the same SNI '{}' and matches every protocol "
                                         "listed here first, so ROUTE_{} would never be chosen",
                                         later.index, earlier.index, later.sni.display(), later.index));
        }
    }
    return Ok{};
}

}  // namespace

Result<std::vector<std::string>> split_upstreams(const std::string& name, const std::string& text) {
    // A single address is returned as it stands; trimming and the host:port check below apply to
    // lists only.
    if (text.find(',') == std::string::npos) return std::vector<std::string>{text};
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        // min turns npos into the text's length, so the last item ends there and the loop stops
        // after it. "a:1, b:2" gives a:1 and b:2, while "a:1," leaves an empty last item and
        // fails.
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

namespace settings::steps {

// into.global_token must be filled in before this step runs, since routes without a token copy it.
// The shadowing check waits until the whole list is read because it compares routes in pairs. With
// no route variables the list stays empty and this step succeeds.
Status routes(const Setting&, Reading& into) {
    for (std::uint64_t n : discover_routes(into.env)) {
        auto route = read_route(into.env, n, into.global_token);
        if (!route) return std::move(route).error();
        into.config.routes.push_back(std::move(*route));
    }
    return check_alpn_shadowing(into.config.routes);
}

}  // namespace settings::steps

Result<ProxyConfig> ProxyConfig::from_env(const Environment& env) {
    settings::Reading reading{env, {}, {}, {}};
    if (Status status = settings::read_section(settings::Section::Proxy, reading); !status)
        return std::move(status).error();
    // The explicit move matters: config is a member of a local, which a plain return would copy.
    return std::move(reading.config);
}

Result<ProxyConfig> ProxyConfig::from_env() { return from_env(Environment::of_process()); }

Result<ProxyConfig> ProxyConfig::from_vars(const std::map<std::string, std::string>& vars) {
    return from_env(Environment(vars));
}

}  // namespace vellumgate
