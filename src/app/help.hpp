// The help and version texts.
#pragma once

#include <string_view>

#include "common/version.hpp"  // VERSION

namespace vellumgate {

inline constexpr std::string_view DOCS_URL = "https://github.com/vellumgate/vellumgate#readme";

// The whole help output, ending in one newline.
std::string_view help_text();
// "vellumgate 1.0.1\n"
std::string_view version_text();

}  // namespace vellumgate
