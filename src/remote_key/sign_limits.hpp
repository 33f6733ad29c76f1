// The process's cap on signatures in flight (SIGNER_MAX_IN_FLIGHT): a sign
// call that would exceed it fails at once, before anything is sent. Start-up
// makes one and every route's signers share it.
#pragma once

#include <atomic>
#include <cstddef>

namespace vellumgate {

class SignSlot;

class SignCap {
public:
    // At least 1.
    explicit SignCap(std::size_t max) : max_(max < 1 ? 1 : max) {}
    SignCap(const SignCap&) = delete;
    SignCap& operator=(const SignCap&) = delete;

    std::size_t max() const { return max_; }
    // Signatures holding a place now.
    std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
    // Takes a place if one is free; check held().
    SignSlot try_take();

private:
    friend class SignSlot;
    const std::size_t max_;
    std::atomic<std::size_t> in_flight_{0};
};

// One signature's place under the cap, held for the length of its exchange.
class SignSlot {
public:
    SignSlot(SignSlot&& other) noexcept : cap_(other.cap_) { other.cap_ = nullptr; }
    SignSlot& operator=(SignSlot&&) = delete;
    SignSlot(const SignSlot&) = delete;
    ~SignSlot();

    bool held() const { return cap_ != nullptr; }

private:
    friend class SignCap;
    explicit SignSlot(SignCap* cap) : cap_(cap) {}
    SignCap* cap_;  // null: no place taken
};

}  // namespace vellumgate
