/*
 * Reads the sample URL's domain from the environment, with a built-in fallback.
 */
#include "app/magic_domain.hpp"

#include "app/help.hpp"
#include "config/env.hpp"

namespace vellumgate {

std::string magic_domain_from_env() { return env_utf8("MAGIC_DOMAIN").value_or(std::string(DEFAULT_MAGIC_DOMAIN)); }

}  // namespace vellumgate
