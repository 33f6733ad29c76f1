// The OpenSSL async jobs of each worker thread. A handshake runs its
// SSL_do_handshake calls in jobs (SSL_MODE_ASYNC) so that a signature can
// pause; a paused job holds its fibre (a 32 KiB stack and its context) until
// the signature is in. OpenSSL keeps every job it ever made in the thread's
// pool, so without a cap a burst of N pending signatures keeps N stacks for
// the life of the process.
//
// Each worker's pool is capped (SIGNER_JOBS_PER_WORKER, which reaches the
// handshake with its route's TLS settings): when every job is
// paused, SSL_do_handshake says SSL_ERROR_WANT_ASYNC_JOB and the handshake
// parks here, first come first served, until a paused job of the same loop
// ends. Parking costs no system call and never blocks the loop.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>

#include "common/wakeup.hpp"

namespace vellumgate {

// The calling thread's job pool: created with `cap` on the first call on
// that thread (later calls pass the same process-wide value; 0: no cap,
// OpenSSL's own unbounded pool). Only TLS handshakes start jobs, so the
// first handshake on a thread calls this before OpenSSL makes a pool of its
// own.
class AsyncJobs {
public:
    static AsyncJobs& here(std::size_t cap);

    // One handshake's place in the queue for a free job.
    class Waiter {
    public:
        Waiter() = default;
        ~Waiter();
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        // Parks in `jobs` (this thread's) until a paused job ends, or cancel().
        // `front`: a handshake that was woken and found no job again keeps
        // its place at the head of the queue.
        asio::awaitable<void> wait(AsyncJobs& jobs, bool front);
        // Wakes this waiter now (its handshake is being aborted).
        void cancel();
        bool queued() const { return jobs_ != nullptr; }

    private:
        friend class AsyncJobs;
        Wakeup wake_;
        AsyncJobs* jobs_ = nullptr;  // set while queued
        Waiter* prev_ = nullptr;
        Waiter* next_ = nullptr;
    };

    // A handshake's call paused in a job (it now holds one), or resumed it
    // to its end (the job is back in the pool).
    void job_paused() { ++paused_; }
    void job_ended();
    // After a handshake's call (or a woken waiter that gives up): while a
    // job is free, the first waiter is woken to take it. Each woken waiter
    // settles in turn after its own call, so the wake-ups go one at a time.
    void settle();

    // Jobs paused on this thread now, and handshakes waiting for one.
    std::size_t paused() const { return paused_; }
    std::size_t waiting() const { return waiting_; }

    std::size_t cap() const { return cap_; }

private:
    explicit AsyncJobs(std::size_t cap);
    void enqueue(Waiter& w, bool front);
    void unlink(Waiter& w);
    void wake_first();

    const std::size_t cap_;
    std::size_t paused_ = 0;
    std::size_t waiting_ = 0;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

}  // namespace vellumgate
