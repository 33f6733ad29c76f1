// The ways a setting's text is read, shared by the global settings and the
// route reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/env.hpp"

namespace vellumgate::settings {

// ASCII letters lowered, everything else kept.
std::string ascii_lower(std::string_view s);

// A decimal unsigned integer no larger than `max`: an optional leading "+",
// then digits only. The error is the reason, worded for operators.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// `text`, the value of `name`, as a number no larger than `max`; the error
// names the variable and shows the text.
Result<std::uint64_t> parse_number(std::string_view name, const std::string& text, std::uint64_t max);

// Absent or empty gives an absent value.
std::optional<std::string> optional_text(const Environment& env, std::string_view name);

// A token variable and its "_FILE" companion; `name` is the token variable.
Result<std::optional<TokenSource>> resolve_token(const Environment& env, const std::string& name);

// "v1" or "v2" (any case); unset is none.
Result<ProxyProtocolOut> proxy_protocol_out(const Environment& env, const std::string& name);

}  // namespace vellumgate::settings
