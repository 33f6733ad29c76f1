#include "tls/refresh.hpp"

#include <algorithm>

namespace vellumgate {

std::uint64_t refresh_delay(std::uint64_t interval, std::optional<std::int64_t> not_after, std::int64_t now) {
    if (!not_after) return interval;
    // Signed and wide: an expired certificate has a negative remaining time,
    // and twice a huge interval must not wrap.
    const __int128 remaining = static_cast<__int128>(*not_after) - now;
    if (remaining >= 2 * static_cast<__int128>(interval)) return interval;
    if (remaining < 120) return MIN_REFRESH_DELAY;
    const auto quarter = static_cast<std::uint64_t>(remaining / 4);
    return std::min(quarter, std::max(interval, MIN_REFRESH_DELAY));
}

}  // namespace vellumgate
