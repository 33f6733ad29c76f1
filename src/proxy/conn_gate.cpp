/*
 * Holds open connections to a limit with one atomic count, and parks waiting coroutines on timers
 * that end only by being cancelled. Waiting for room reserves nothing: a caller must still acquire
 * a slot, and wait again if it gets an empty one. Destroying a slot lowers the count and then
 * looks for waiters, while a waiter announces itself and then looks at the count, so at least one
 * side sees the other. The gate must be owned by a shared_ptr, because slots and waits take shared
 * or weak pointers to it.
 */
#include "proxy/conn_gate.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "common/log.hpp"
#include "metrics/limit_metrics.hpp"

namespace vellumgate {

namespace {

// The margin is at least one: a limit of 100 gives 90, 5 gives 4, and 1 gives 0. The last test
// keeps a limit of 0 from wrapping round.
std::size_t low_water_for(std::size_t max) {
    const std::size_t margin = max / 10 > 0 ? max / 10 : 1;
    return max > margin ? max - margin : 0;
}

}  // namespace

ConnectionGate::Waiter::Waiter(asio::any_io_executor loop) : parked_(std::make_shared<Parked>(loop)) {}

ConnectionGate::ConnectionGate(std::size_t max_connections, asio::any_io_executor loop)
    : max_(max_connections), low_water_(low_water_for(max_connections)), loop_(loop), empty_timer_(loop) {}

asio::awaitable<void> ConnectionGate::wait_for_room(Waiter& waiter) {
    if (open_.load() < max_) co_return;
    // The exchange lets one worker log the pause, however many find the limit reached.
    if (!paused_.exchange(true)) {
        VG_WARN("vellumgate::proxy", "connection limit reached, pausing accepts",
                log::field("max_connections", max_));
    }
    {
        // Listed before the parked count rises, so a release that sees the count finds this entry.
        // The lock ends with this block and is not held across the co_await.
        std::lock_guard lock(parked_mu_);
        parked_.push_back(waiter.parked_);
    }
    for (;;) {
        // Announce the wait before looking again: a connection ending after
        // the look sees the count and wakes this loop.
        parked_count_.fetch_add(1);
        if (open_.load() < max_) {
            parked_count_.fetch_sub(1);
            break;
        }
        waiter.parked_->timer.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await waiter.parked_->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        parked_count_.fetch_sub(1);
        // Cancelled by a release, or by shutdown (then the accept is refused anyway).
        if (ec != asio::error::operation_aborted) break;
    }
    std::lock_guard lock(parked_mu_);
    std::erase_if(parked_, [&](const auto& weak) {
        auto p = weak.lock();
        return !p || p == waiter.parked_;
    });
}

ConnectionGate::Slot ConnectionGate::try_acquire() {
    // A failed exchange reloads the count, so the limit is tested again on each try. With a limit
    // of 3 and two workers both reading 2, one gets the slot and the other then reads 3 and gets
    // an empty one.
    std::size_t now = open_.load();
    do {
        if (now >= max_) return Slot();
    } while (!open_.compare_exchange_weak(now, now + 1));
    ++now;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    increment(limit_metrics().open_connections);
    return Slot(shared_from_this());
}

void ConnectionGate::async_wait_empty(std::function<void()> done) {
    // Announced before the look, as in wait_for_room: the last connection
    // to end after the look sees the flag and wakes the wait.
    empty_waiting_.store(true);
    wait_empty(std::move(done));
    // The wait must be armed first, as a cancel with nothing pending would be lost. Cancelling
    // also means the callback runs from the loop, not inside this call.
    if (open_.load() == 0) empty_timer_.cancel();
}

void ConnectionGate::wait_empty(std::function<void()> done) {
    empty_timer_.expires_at(asio::steady_timer::time_point::max());
    empty_timer_.async_wait([self = shared_from_this(), done = std::move(done)](std::error_code) mutable {
        if (self->open_.load() != 0) {
            self->wait_empty(std::move(done));  // woken by a connection since reopened
            return;
        }
        // Cleared before the callback, which may start a new wait and set the flag again.
        self->empty_waiting_.store(false);
        done();
    });
}

void ConnectionGate::wake_parked() {
    std::lock_guard lock(parked_mu_);
    // Wakes every parked loop even for a single free place; those that find the limit reached
    // again park once more.
    for (const auto& weak : parked_) {
        auto parked = weak.lock();
        if (!parked) continue;
        // Posted because a timer must not be used from two threads at once.
        asio::post(parked->timer.get_executor(), [weak] {
            if (auto p = weak.lock()) p->timer.cancel();
        });
    }
}

void ConnectionGate::release() {
    limit_metrics().open_connections.fetch_sub(1, std::memory_order_relaxed);
    const std::size_t before = open_.fetch_sub(1);
    // With a limit of 100 this passes when the count falls from 91 to 90; the exchange leaves the
    // message to one thread.
    if (before - 1 <= low_water_ && paused_.load(std::memory_order_relaxed) && paused_.exchange(false)) {
        VG_INFO("vellumgate::proxy", "accepting connections again", log::field("open_connections", before - 1),
                log::field("max_connections", max_));
    }
    if (before == 1 && empty_waiting_.load()) {
        asio::post(loop_, [weak = weak_from_this()] {
            if (auto gate = weak.lock()) gate->empty_timer_.cancel();
        });
    }
    if (before - 1 < max_ && parked_count_.load() > 0) wake_parked();
}

}  // namespace vellumgate
