#include "remote_key/sign_limits.hpp"

#include <atomic>

namespace vellumgate {
namespace {

std::atomic<std::size_t> g_max{DEFAULT_SIGNER_MAX_IN_FLIGHT};
std::atomic<std::size_t> g_in_flight{0};

}  // namespace

void set_signer_max_in_flight(std::size_t max) { g_max.store(max < 1 ? 1 : max, std::memory_order_relaxed); }
std::size_t signer_max_in_flight() { return g_max.load(std::memory_order_relaxed); }
std::size_t signatures_in_flight() { return g_in_flight.load(std::memory_order_relaxed); }

SignSlot SignSlot::try_take() {
    const std::size_t max = g_max.load(std::memory_order_relaxed);
    std::size_t now = g_in_flight.load(std::memory_order_relaxed);
    while (now < max) {
        if (g_in_flight.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return SignSlot(true);
    }
    return SignSlot(false);
}

SignSlot::~SignSlot() {
    if (held_) g_in_flight.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace vellumgate
