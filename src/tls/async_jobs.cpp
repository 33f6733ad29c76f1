#include "tls/async_jobs.hpp"

#include <openssl/async.h>

namespace vellumgate {

AsyncJobs::AsyncJobs(std::size_t cap) : cap_(cap) {
    // No job has run on this thread yet (only handshakes start jobs, and
    // they come here first): the pool made now is the thread's only one.
    // Should it fail, OpenSSL makes an unbounded pool on first use.
    (void)ASYNC_init_thread(cap_, 0);
}

AsyncJobs& AsyncJobs::here(std::size_t cap) {
    thread_local AsyncJobs jobs(cap);
    return jobs;
}

void AsyncJobs::job_ended() {
    if (paused_ > 0) --paused_;
    settle();
}

void AsyncJobs::settle() {
    // Every job of the pool is either paused or free between calls.
    if (head_ && (cap_ == 0 || paused_ < cap_)) wake_first();
}

void AsyncJobs::wake_first() {
    if (Waiter* w = head_) {
        unlink(*w);
        w->wake_.notify();
    }
}

void AsyncJobs::enqueue(Waiter& w, bool front) {
    w.jobs_ = this;
    ++waiting_;
    if (front) {
        w.prev_ = nullptr;
        w.next_ = head_;
        if (head_) head_->prev_ = &w;
        head_ = &w;
        if (!tail_) tail_ = &w;
    } else {
        w.next_ = nullptr;
        w.prev_ = tail_;
        if (tail_) tail_->next_ = &w;
        tail_ = &w;
        if (!head_) head_ = &w;
    }
}

void AsyncJobs::unlink(Waiter& w) {
    if (w.prev_) w.prev_->next_ = w.next_;
    else head_ = w.next_;
    if (w.next_) w.next_->prev_ = w.prev_;
    else tail_ = w.prev_;
    w.prev_ = w.next_ = nullptr;
    w.jobs_ = nullptr;
    --waiting_;
}

AsyncJobs::Waiter::~Waiter() {
    if (jobs_) jobs_->unlink(*this);
}

asio::awaitable<void> AsyncJobs::Waiter::wait(AsyncJobs& jobs, bool front) {
    wake_.reset();
    jobs.enqueue(*this, front);
    co_await wake_.wait();
}

void AsyncJobs::Waiter::cancel() {
    if (jobs_) jobs_->unlink(*this);
    wake_.notify();
}

}  // namespace vellumgate
