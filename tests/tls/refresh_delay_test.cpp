// How long the certificate refresh sleeps before its next query.
#include <gtest/gtest.h>

#include <optional>

#include "tls/refresh.hpp"

namespace vellumgate {
namespace {

// Pins down refresh_delay as a table of refresh interval and remaining certificate lifetime
// against the expected sleep, all in seconds. The rows describe one rule: with at least twice the
// interval left, or no notAfter, the delay is the interval itself; otherwise it is a quarter of
// the remaining time, but no less than 30.
constexpr std::uint64_t DAY = 86400;
constexpr std::uint64_t DEFAULT_INTERVAL = 432000;  // 5 days

TEST(RefreshDelay, Table) {
    struct Case {
        const char* name;
        std::uint64_t interval;
        // Negative once the certificate has expired; those rows expect the 30-second minimum.
        std::optional<std::int64_t> remaining;  // notAfter - now; nothing: leaf without notAfter
        std::uint64_t delay;
    };
    // With interval 100, 199 s left is under 200, so 199 / 4 rounds down to 49. The minimum
    // applies only to the quarter: interval 10 with 100 s left still gives 10.
    const Case cases[] = {
        {"90 days left", DEFAULT_INTERVAL, 90 * DAY, DEFAULT_INTERVAL},
        {"7 days left: a quarter", DEFAULT_INTERVAL, 7 * DAY, 42 * 3600},
        {"1 day left: a quarter", DEFAULT_INTERVAL, 1 * DAY, 6 * 3600},
        {"100 s left", DEFAULT_INTERVAL, 100, 30},
        {"expired", DEFAULT_INTERVAL, -1000, 30},
        {"expired long ago", DEFAULT_INTERVAL, -10 * static_cast<std::int64_t>(DAY) * 365, 30},
        {"interval 10, 100 s left", 10, 100, 10},
        {"exactly twice the interval", DEFAULT_INTERVAL, 2 * DEFAULT_INTERVAL, DEFAULT_INTERVAL},
        {"just under twice the interval", DEFAULT_INTERVAL, 2 * DEFAULT_INTERVAL - 1, (2 * DEFAULT_INTERVAL - 1) / 4},
        {"exactly 120 s", DEFAULT_INTERVAL, 120, 30},
        {"119 s", DEFAULT_INTERVAL, 119, 30},
        {"124 s: quarter above the minimum", DEFAULT_INTERVAL, 124, 31},
        {"0 s left", DEFAULT_INTERVAL, 0, 30},
        {"between 120 s and twice the interval: a quarter", 100, 199, 49},
        {"interval 10, 19 s left: the minimum", 10, 19, 30},
        {"no notAfter", DEFAULT_INTERVAL, std::nullopt, DEFAULT_INTERVAL},
        {"no notAfter, interval 1", 1, std::nullopt, 1},
        {"interval 1, long-lived", 1, 365 * DAY, 1},
        {"huge interval does not wrap", UINT64_MAX, 10 * DAY, 10 * DAY / 4},
    };
    const std::int64_t now = 1'800'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::int64_t> not_after;
        // A missing notAfter stays empty, which differs from 0 s left: the first expects the full
        // interval, the second 30.
        if (c.remaining) not_after = now + *c.remaining;
        EXPECT_EQ(refresh_delay(c.interval, not_after, now), c.delay);
    }
}

}  // namespace
}  // namespace vellumgate
