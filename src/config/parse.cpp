/*
 * Converts the text of variables into numbers, token sources and PROXY protocol versions,
 * reporting bad input as an Error. The helpers differ on a variable that is set but empty:
 * optional_text, and through it resolve_token, treats it as unset, while parse_unsigned and
 * proxy_protocol_out refuse it.
 */
#include "config/parse.hpp"

#include <fmt/format.h>

namespace vellumgate::settings {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Plain range tests keep the result independent of the locale and leave the bytes of
        // multi-byte UTF-8 characters untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return Error("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    // Catches a lone "+", which would otherwise come out as 0.
    if (digits.empty()) return Error("invalid digit found in string");
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return Error("invalid digit found in string");
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so that value * 10 + d cannot pass max. With max 255 and
        // value 25, digit 5 gives (255 - 5) / 10 = 25 and is accepted; digit 6 gives 24 and
        // overflows.
        if (!overflow && (value > (max - d) / 10)) overflow = true;
        if (!overflow) value = value * 10 + d;
    }
    // Every character is checked before size is reported, so "99x" names the
    // digit rather than the size.
    if (overflow) return Error("number too large to fit in target type");
    return value;
}

Result<std::uint64_t> parse_number(std::string_view name, const std::string& text, std::uint64_t max) {
    auto parsed = parse_unsigned(text, max);
    if (!parsed) return std::move(parsed).error().context(fmt::format("{}='{}' is not a valid number", name, text));
    return *parsed;
}

std::optional<std::string> optional_text(const Environment& env, std::string_view name) {
    const std::string* v = env.text(name);
    if (!v || v->empty()) return std::nullopt;
    return *v;
}

Result<std::optional<TokenSource>> resolve_token(const Environment& env, const std::string& name) {
    auto token = optional_text(env, name);
    auto file = optional_text(env, name + "_FILE");
    // An empty variable does not clash: X= together with X_FILE=/path picks the file.
    if (token && file) return Error(fmt::format("{0} and {0}_FILE are mutually exclusive", name));
    if (token) return std::optional<TokenSource>(TokenSource{TokenSource::Kind::Static, std::move(*token)});
    if (file) return std::optional<TokenSource>(TokenSource{TokenSource::Kind::File, std::move(*file)});
    return std::optional<TokenSource>();
}

Result<ProxyProtocolOut> proxy_protocol_out(const Environment& env, const std::string& name) {
    const std::string* v = env.text(name);
    if (!v) return ProxyProtocolOut::None;
    const std::string lowered = ascii_lower(*v);
    if (lowered == "v1") return ProxyProtocolOut::V1;
    if (lowered == "v2") return ProxyProtocolOut::V2;
    return Error(fmt::format("{} must be v1|v2, got '{}'", name, *v));
}

}  // namespace vellumgate::settings
