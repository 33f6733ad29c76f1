// Placeholder until certificate refresh lands.
#include "proxy/refresh.hpp"

namespace vellumgate {

std::uint64_t refresh_delay(std::uint64_t interval, std::optional<std::int64_t>, std::int64_t) { return interval; }

void start_refresh_task(RefreshTaskParams, Runtime&) {}

}  // namespace vellumgate
