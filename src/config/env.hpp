// Reading the process environment: a snapshot for the configuration, and
// single lookups for the variables read outside it (MAGIC_DOMAIN).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellumgate {

// Every variable of the environment whose name and value are valid UTF-8;
// the others are skipped. Read once: later changes have no effect on it.
std::map<std::string, std::string> environment_snapshot();

// The value of `name`, absent when unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

}  // namespace vellumgate
