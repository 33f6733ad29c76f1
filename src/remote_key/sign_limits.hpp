// The process-wide cap on signatures in flight (SIGNER_MAX_IN_FLIGHT): a
// sign call that would exceed it fails at once, before anything is sent.
#pragma once

#include <cstddef>

namespace vellumgate {

inline constexpr std::size_t DEFAULT_SIGNER_MAX_IN_FLIGHT = 4096;

// Set once at start-up (at least 1).
void set_signer_max_in_flight(std::size_t max);
std::size_t signer_max_in_flight();
// Signatures holding a place now.
std::size_t signatures_in_flight();

// One signature's place under the cap, held for the length of its exchange.
class SignSlot {
public:
    // Takes a place if one is free; check held().
    static SignSlot try_take();
    SignSlot(SignSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    SignSlot& operator=(SignSlot&&) = delete;
    SignSlot(const SignSlot&) = delete;
    ~SignSlot();

    bool held() const { return held_; }

private:
    explicit SignSlot(bool held) : held_(held) {}
    bool held_;
};

}  // namespace vellumgate
