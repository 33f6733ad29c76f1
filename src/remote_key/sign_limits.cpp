/*
 * Hands out places under the cap by compare-exchange, so racing callers cannot pass the maximum; a
 * held slot returns its place when destroyed.
 */
#include "remote_key/sign_limits.hpp"

namespace vellumgate {

SignSlot SignCap::try_take() {
    std::size_t now = in_flight_.load(std::memory_order_relaxed);
    while (now < max_) {
        if (in_flight_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return SignSlot(this);
    }
    return SignSlot(nullptr);
}

SignSlot::~SignSlot() {
    if (cap_) cap_->in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace vellumgate
