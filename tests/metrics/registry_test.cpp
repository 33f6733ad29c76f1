#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vellumgate {
namespace {

using namespace std::chrono;

// Which of the 14 slots (13 buckets, then overflow as 13) an observation lands in.
int slot_of(nanoseconds elapsed, std::uint64_t* sum = nullptr) {
    SignHistogram h;
    h.observe(elapsed);
    EXPECT_EQ(load(h.count), 1u);
    if (sum) *sum = load(h.sum_micros);
    int slot = -1, moved = 0;
    for (std::size_t i = 0; i < h.buckets.size(); ++i) {
        if (load(h.buckets[i])) slot = static_cast<int>(i), moved += static_cast<int>(load(h.buckets[i]));
    }
    if (load(h.overflow)) slot = 13, moved += static_cast<int>(load(h.overflow));
    EXPECT_EQ(moved, 1) << "exactly one slot per observation";
    return slot;
}

TEST(SignHistogram, ObserveLandsOnInclusiveBounds) {
    struct Case {
        nanoseconds elapsed;
        int slot;
        std::uint64_t sum_micros;
    };
    const Case cases[] = {
        {0ns, 0, 0},
        {-5ms, 0, 0},
        {999ns, 0, 0},
        {500us, 0, 500},
        {501us, 1, 501},
        {1ms, 1, 1000},
        {1000500ns, 1, 1000},
        {1001us, 2, 1001},
        {3s, 12, 3000000},
        {5s, 12, 5000000},
        {5000001us, 13, 5000001},
        {6s, 13, 6000000},
    };
    for (const auto& c : cases) {
        std::uint64_t sum = 0;
        EXPECT_EQ(slot_of(c.elapsed, &sum), c.slot) << c.elapsed.count() << "ns";
        EXPECT_EQ(sum, c.sum_micros) << c.elapsed.count() << "ns";
    }
    // Every bound is inclusive and one microsecond more is the next slot.
    for (std::size_t i = 0; i < SIGN_BUCKETS.size(); ++i) {
        const microseconds bound(SIGN_BUCKETS[i].bound_micros);
        EXPECT_EQ(slot_of(bound), static_cast<int>(i));
        EXPECT_EQ(slot_of(bound + 1us), static_cast<int>(i) + 1);
    }
}

TEST(SignHistogram, AccumulatesAcrossObservations) {
    SignHistogram h;
    h.observe(nanoseconds::max());
    h.observe(2ms);
    EXPECT_EQ(load(h.count), 2u);
    EXPECT_EQ(load(h.overflow), 1u);
    EXPECT_EQ(load(h.buckets[2]), 1u);
    const std::uint64_t max_micros = static_cast<std::uint64_t>(nanoseconds::max().count()) / 1000;
    EXPECT_EQ(load(h.sum_micros), max_micros + 2000);
    EXPECT_EQ(h.debug(),
              "SignHistogram { buckets: [0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], overflow: 1, count: 2, sum_micros: " +
                  std::to_string(max_micros + 2000) + " }");
}

}  // namespace
}  // namespace vellumgate
