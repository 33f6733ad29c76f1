// The Authorization header value the metrics endpoint expects.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace vellumgate {

// Standard Base64 (A-Z a-z 0-9 + /, "=" padding).
std::string base64_encode(std::string_view bytes);

// "Basic " followed by the Base64 of "user:password".
std::string expected_authorization(const BasicAuth& auth);

}  // namespace vellumgate
