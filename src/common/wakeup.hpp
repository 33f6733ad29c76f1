// A one-shot signal that one coroutine on a loop can wait for.
//
// Waiting costs nothing until someone actually waits: the timer that parks
// the waiter is made only then, so an object that is notified before anyone
// waits (or never waited for) holds 8 bytes and no operation. The waiter is
// parked in an Asio timer rather than in a stored handler, so a loop torn
// down with a waiter still parked destroys it like any other pending
// operation.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <memory>

namespace vellumgate {

class Wakeup {
public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Wakes the waiter, now or whenever it comes. Must run on the waiter's
    // loop. Later calls do nothing until reset().
    void notify();
    bool notified() const { return notified_; }
    // Arms the signal again for the next wait.
    void reset() { notified_ = false; }

    // Completes once notify() has been called (at once if it already was).
    // One waiter at a time.
    asio::awaitable<void> wait();

private:
    std::unique_ptr<asio::steady_timer> parked_;
    bool notified_ = false;
};

}  // namespace vellumgate
