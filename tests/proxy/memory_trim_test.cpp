// When the accept loop hands freed memory back: after enough connections
// ended since the peak, and only once the count has settled.
#include <gtest/gtest.h>

#include "proxy/memory_trim.hpp"

namespace vellumgate {
namespace {

TEST(MemoryTrim, DueAfterABurstHasDrained) {
    const struct {
        std::size_t peak, before, open;
        bool due;
    } cases[] = {
        {3000, 0, 0, true},        // the burst is over
        {3000, 40, 0, true},       // a few stragglers ended in the last second
        {3000, 1500, 0, false},    // still draining fast: wait a second
        {3000, 2000, 1500, false},
        {3000, 1520, 1500, true},  // half left, but settled
        {300, 0, 45, false},       // fewer than 256 ended
        {300, 44, 44, true},
        {0, 0, 0, false},          // nothing ever opened
        {100, 100, 100, false},    // steady traffic
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_due(c.peak, c.before, c.open), c.due) << c.peak << " " << c.before << " " << c.open;
    }
}

}  // namespace
}  // namespace vellumgate
