// The wildcard-DNS domain used for the banner's sample URL.
#pragma once

#include <string>

namespace vellumgate {

// MAGIC_DOMAIN exactly as set (even empty); the built-in default when it is
// unset or not valid UTF-8.
std::string magic_domain_from_env();

}  // namespace vellumgate
