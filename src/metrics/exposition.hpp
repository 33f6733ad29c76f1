// The Prometheus text exposition (format 0.0.4) of the registry, the route
// list and the certificates the terminate routes serve right now.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/route.hpp"

namespace vellumgate {

// Every metric name starts with this; it is written nowhere else.
inline constexpr std::string_view METRIC_PREFIX = "vellumgate_";

// Backslash, double quote and line feed escaped as \\, \" and \n; every other
// byte (non-ASCII included) copied unchanged.
std::string escape_label_value(std::string_view value);

// The whole document for the current state. Reads every counter and each
// terminate route's current leaf anew; never fails. `start_time` is the
// process start in Unix seconds.
std::string render_metrics(const ProxyState& state, std::uint64_t start_time);

}  // namespace vellumgate
