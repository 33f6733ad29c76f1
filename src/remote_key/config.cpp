/*
 * Renders a route's signer settings as text, on one line or with one field per line. Both forms
 * take the fields of a signer pool from pool_fields and write times through format_duration. The
 * token is replaced by a fixed placeholder in both, which any further form must keep.
 */
#include "remote_key/config.hpp"

#include <fmt/format.h>

#include "common/net.hpp"
#include "remote_key/signer_pool.hpp"

namespace vellumgate {
namespace {

// The extra fields of a route with several signers, in either form.
std::string pool_fields(const SignerPool* pool, std::string_view sep) {
    // Each field brings its separator in front, so the result attaches directly to the retries
    // value and an empty one leaves no stray comma.
    if (!pool) return {};
    std::string list;
    for (const auto& m : pool->members) {
        if (!list.empty()) list += ", ";
        list += format_endpoint(m.addr());
    }
    return fmt::format("{0}signers: [{1}]{0}down_for: {2}{0}hedge: {3}", sep, list, format_duration(pool->down_for),
                       format_duration(pool->hedge));
}

// `value` units of `unit_ns` each, e.g. 1500 ms -> "1.5" + "s".
std::string with_fraction(std::uint64_t ns, std::uint64_t unit_ns, const char* suffix) {
    std::uint64_t whole = ns / unit_ns;
    std::uint64_t frac = ns % unit_ns;
    if (frac == 0) return fmt::format("{}{}", whole, suffix);
    int digits = 0;
    for (std::uint64_t u = unit_ns; u > 1; u /= 10) ++digits;
    // Padding to the unit's width keeps the place value: 1,050,000 ns in milliseconds leaves
    // 50000, padded to "050000" and trimmed to "05", giving "1.05ms" instead of "1.5ms".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}.{}{}", whole, f, suffix);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
    // A negative duration is shown as "0ns"; cast directly, it would wrap to a huge number.
    auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    if (ns >= 1'000'000'000) return with_fraction(ns, 1'000'000'000, "s");
    if (ns >= 1'000'000) return with_fraction(ns, 1'000'000, "ms");
    if (ns >= 1'000) return with_fraction(ns, 1'000, "µs");
    return fmt::format("{}ns", ns);
}

std::string format_certificate_id(std::uint64_t id) { return fmt::format("{:016x}", id); }

std::string RemoteKeyConfig::debug() const {
    return fmt::format(
        "RemoteKeyConfig {{ signer_addr: {}, certificate_id: {}, token: \"<redacted>\", timeout: {}, retries: {}{} }}",
        format_endpoint(signer_addr), format_certificate_id(certificate_id), format_duration(timeout), retries,
        pool_fields(pool.get(), ", "));
}

std::string RemoteKeyConfig::debug_alternate() const {
    return fmt::format(
        "RemoteKeyConfig {{\n    signer_addr: {},\n    certificate_id: {},\n    token: \"<redacted>\",\n"
        "    timeout: {},\n    retries: {}{},\n}}",
        format_endpoint(signer_addr), format_certificate_id(certificate_id), format_duration(timeout), retries,
        pool_fields(pool.get(), ",\n    "));
}

}  // namespace vellumgate
