/*
 * Fills a Reading from the environment by walking TABLE in order, taking the rows of one section
 * and sending each to the read overload for its kind. Rows share the Reading, so a default or
 * check computed from other fields sees what earlier rows stored, and moving a row can change its
 * result. The first error ends the walk, with the fields stored before it left in place.
 */
#include "config/settings.hpp"

#include <fmt/format.h>

#include "config/parse.hpp"

namespace vellumgate::settings {
namespace {

// The largest number a field can hold.
constexpr std::uint64_t field_width(const Number& n) {
    // Optional fields wrap a uint64_t, so they get the 64-bit limit too.
    return std::holds_alternative<std::uint32_t ProxyConfig::*>(n.field) ? U32_MAX
                                                                         : std::numeric_limits<std::uint64_t>::max();
}

// Run at compile time so that the cast in store cannot cut short a row's fixed fallback or a
// number parsed up to its width. A width of 0 passes, as it stands for the field's own limit.
consteval bool numbers_fit_their_fields() {
    // holds_alternative and get, not get_if: the sanitizers' null check on
    // get_if's pointer is not a constant expression to g++.
    for (const Setting& s : TABLE) {
        if (!std::holds_alternative<Number>(s.read)) continue;
        const Number& n = std::get<Number>(s.read);
        if (n.width > field_width(n) || n.fallback > field_width(n)) return false;
    }
    return true;
}
static_assert(numbers_fit_their_fields());

// An empty value is allowed for optional fields alone; the other branch dereferences it unchecked.
void store(const Number& n, ProxyConfig& config, std::optional<std::uint64_t> value) {
    std::visit(
        [&](auto field) {
            using Field = std::remove_reference_t<decltype(config.*field)>;
            if constexpr (std::is_same_v<Field, std::optional<std::uint64_t>>) {
                config.*field = value;
            } else {
                config.*field = static_cast<Field>(*value);
            }
        },
        n.field);
}

Status read(const Setting& s, const Text& t, Reading& into) {
    // A variable set to nothing is kept as an empty string; the fallback is for an unset one.
    const std::string* v = into.env.text(s.name);
    into.config.*t.field = v ? *v : std::string(t.fallback);
    return Ok{};
}

Status read(const Setting& s, const OptionalText& t, Reading& into) {
    into.config.*t.field = optional_text(into.env, s.name);
    return Ok{};
}

// Parses, checks the range, runs the row's own check and stores last, so a refused value leaves
// the field as it was. A default goes straight to store, without the range test or the check.
Status read(const Setting& s, const Number& n, Reading& into) {
    const std::string* text = into.env.text(s.name);
    if (!text) {
        const bool optional = std::holds_alternative<std::optional<std::uint64_t> ProxyConfig::*>(n.field);
        store(n, into.config,
              optional ? std::nullopt
                       : std::optional(n.derived_fallback ? n.derived_fallback(into.config) : n.fallback));
        return Ok{};
    }
    // Width bounds the parse and max the setting: a number above the width is reported as too
    // large, one between max and the width gets the row's range error.
    auto value = parse_number(s.name, *text, n.width != 0 ? n.width : field_width(n));
    if (!value) return std::move(value).error();
    // The message is the row's own text, so fmt can check its placeholders at run time only.
    if (*value < n.min || *value > n.max)
        return Error(fmt::format(fmt::runtime(n.range_error), fmt::arg("name", s.name), fmt::arg("value", *value),
                                 fmt::arg("min", n.min), fmt::arg("max", n.max)));
    if (n.check) {
        // The field is not stored yet, so the check must use the value it is given, not the one in
        // config.
        if (Status checked = n.check(*value, into.config); !checked) return checked;
    }
    store(n, into.config, *value);
    return Ok{};
}

Status read(const Setting& s, const Step& step, Reading& into) { return step.read(s, into); }

// The longest a signature can take: every attempt timing out, in whole
// seconds rounded up (saturating).
std::uint64_t signer_budget_secs(const ProxyConfig& config) {
    // Widened before adding 1, so the largest 32-bit retry count does not wrap to 0 attempts.
    const std::uint64_t attempts = static_cast<std::uint64_t>(config.signer_retries) + 1;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Dividing avoids the overflow the product could have, and the zero test guards the division.
    if (config.signer_timeout_ms != 0 && attempts > max / config.signer_timeout_ms) return max / 1000;
    const std::uint64_t ms = config.signer_timeout_ms * attempts;
    // 1500 ms with 2 retries is 3 attempts, 4500 ms, so 4 + 1 = 5 seconds.
    return ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
}

// The view points into the Environment's own storage and is valid only as long as that is.
std::optional<std::string_view> bytes(const Reading& into, std::string_view name) {
    const std::string* v = into.env.bytes(name);
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

}  // namespace

namespace steps {

// The logging variables are read as bytes, whatever their encoding: a
// NO_COLOR or a log format that is not UTF-8 still counts as set.
Status no_color(const Setting& s, Reading& into) {
    into.log.color = log::color_unless(bytes(into, s.name));
    return Ok{};
}

Status log_filter(const Setting& s, Reading& into) {
    into.log.filter = log::filter_or_info(bytes(into, s.name));
    return Ok{};
}

Status log_format(const Setting& s, Reading& into) {
    auto text = bytes(into, s.name);
    if (text && !log::parse_format(*text, into.log.format))
        return Error(fmt::format("{} must be text|json, got '{}'", s.name, *text));
    return Ok{};
}

Status access_log(const Setting& s, Reading& into) {
    auto text = bytes(into, s.name);
    if (!text) return Ok{};
    // Parsed into a local first, so the optional is set, and the access log turned on, only by a
    // valid format.
    log::Format format;
    if (!log::parse_format(*text, format)) return Error(fmt::format("{} must be text|json, got '{}'", s.name, *text));
    into.config.access_log = format;
    return Ok{};
}

Status global_token(const Setting& s, Reading& into) {
    auto token = resolve_token(into.env, std::string(s.name));
    if (!token) return std::move(token).error();
    // Kept in the Reading, as ProxyConfig has no field for a global token.
    into.global_token = std::move(*token);
    return Ok{};
}

Status default_upstream(const Setting& s, Reading& into) {
    ProxyConfig& config = into.config;
    config.default_upstream = optional_text(into.env, s.name);
    if (!config.default_upstream) return Ok{};
    auto upstreams = split_upstreams(std::string(s.name), *config.default_upstream);
    if (!upstreams) return std::move(upstreams).error();
    config.default_upstreams = std::move(*upstreams);
    return Ok{};
}

Status default_proxy_protocol(const Setting& s, Reading& into) {
    auto out = proxy_protocol_out(into.env, std::string(s.name));
    if (!out) return std::move(out).error();
    into.config.default_proxy_protocol = *out;
    return Ok{};
}

Status accept_proxy_protocol(const Setting& s, Reading& into) {
    // The match is exact: an empty value or "true" is an error.
    const std::string* v = into.env.text(s.name);
    if (!v || *v == "0") return Ok{};
    if (*v != "1") return Error(fmt::format("{} must be 0 or 1, got '{}'", s.name, *v));
    into.config.accept_proxy_protocol = true;
    return Ok{};
}

// Looks at the routes and the default upstream, so it must run after both have been read.
Status some_route(const Setting&, Reading& into) {
    if (into.config.routes.empty() && !into.config.default_upstream)
        return Error("no routes configured: set at least ROUTE_0_SNI and ROUTE_0_UPSTREAM (or PROXY_DEFAULT_UPSTREAM)");
    return Ok{};
}

// Split at the first colon: the password may hold more.
Status metrics_basic_auth(const Setting& s, Reading& into) {
    auto auth = optional_text(into.env, s.name);
    if (!auth) return Ok{};
    auto colon = auth->find(':');
    // Both halves must be non-empty: "u:p:q" gives user "u" and password "p:q", while ":p" and
    // "u:" are refused. The error leaves the value out, which keeps a password out of the message.
    if (colon == std::string::npos || colon == 0 || colon + 1 == auth->size())
        return Error(fmt::format("{} must be user:password", s.name));
    into.config.metrics_basic_auth = BasicAuth{auth->substr(0, colon), auth->substr(colon + 1)};
    return Ok{};
}

// Takes the signer's worst case plus 5 seconds, or the row's fallback if that is larger. A worst
// case already above the row's maximum gets no margin. The signer's timeout and retries must be
// stored before this runs.
std::uint64_t handshake_default(const ProxyConfig& config) {
    // Resolved at compile time, so changing that row to another kind breaks the build.
    constexpr const Number& row = std::get<Number>(find("TLS_HANDSHAKE_TIMEOUT_SECS").read);
    const std::uint64_t budget = signer_budget_secs(config);
    const std::uint64_t with_margin = budget > row.max ? budget : budget + 5;
    return with_margin > row.fallback ? with_margin : row.fallback;
}

Status handshake_covers_signer(std::uint64_t secs, const ProxyConfig& config) {
    const std::uint64_t budget = signer_budget_secs(config);
    // Equality passes: with a worst case of 5 seconds, 5 is accepted and 4 refused.
    if (secs < budget)
        return Error(fmt::format("TLS_HANDSHAKE_TIMEOUT_SECS={} is shorter than the signer's worst case of {}s "
                                 "(SIGNER_TIMEOUT_MS x (1 + SIGNER_RETRIES))",
                                 secs, budget));
    return Ok{};
}

std::uint64_t burst_default(const ProxyConfig& config) {
    // A rate of 0 still yields a burst of 1, so the default is never 0.
    return config.handshakes_per_source_per_sec > 0 ? config.handshakes_per_source_per_sec : 1;
}

}  // namespace steps

Status read_section(Section section, Reading& into) {
    for (const Setting& s : TABLE) {
        if (s.section != section) continue;
        // The visitor picks the overload by the row's type, so a new kind of row does not compile
        // until it has its own read.
        Status status = std::visit([&](const auto& how) { return read(s, how, into); }, s.read);
        if (!status) return status;
    }
    return Ok{};
}

Result<log::Settings> read_log_settings(const Environment& env) {
    // A temporary Reading: only its log part is returned, and the rest is dropped.
    Reading reading{env, {}, {}, {}};
    if (Status status = read_section(Section::Logging, reading); !status) return std::move(status).error();
    return std::move(reading.log);
}

}  // namespace vellumgate::settings
