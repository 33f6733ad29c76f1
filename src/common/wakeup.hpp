// A one-shot signal that one coroutine on a loop can wait for: the one way
// a coroutine parks until something else says it may go on (a signature's
// reply, a socket's readiness in the pump).
//
// Waiting costs no system call and no timer: the parked coroutine is held
// in a list kept by its loop, and notify() resumes it through the loop's
// queue. Because the loop holds the parked coroutine, a loop torn down with
// a waiter still parked destroys it like any other pending operation, even
// when the waiter's own frame owns the Wakeup.
#pragma once

#include <asio/awaitable.hpp>

namespace vellumgate {

class Wakeup {
public:
    Wakeup() = default;
    // Drops a waiter still parked here (its coroutine is destroyed).
    ~Wakeup();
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

    struct Parked;  // a parked waiter, linked into its loop's list

private:
    friend class ParkedWaiters;
    Parked* parked_ = nullptr;
    bool notified_ = false;
};

}  // namespace vellumgate
