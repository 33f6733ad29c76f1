// The limit on client connections open at once. Every worker's accept loop
// asks for room before each accept and pauses (the kernel's backlog holds
// the waiting clients) while the limit is reached; a connection takes its
// slot right after its accept, and the slot is taken only while the limit
// allows one more, so the limit holds exactly across workers. Each
// connection holds its slot until its task ends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vellumgate {

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
public:
    // A connection's place under the limit, given back when it is destroyed.
    class Slot {
    public:
        Slot() = default;
        explicit Slot(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&&) noexcept = default;
        ~Slot() {
            if (gate_) gate_->release();
        }
        explicit operator bool() const { return gate_ != nullptr; }
        const ConnectionGate* gate() const { return gate_.get(); }

    private:
        std::shared_ptr<ConnectionGate> gate_;
    };

    // Where one accept loop parks while the limit is reached: made on, and
    // used from, that loop only.
    class Waiter {
    public:
        explicit Waiter(asio::any_io_executor loop);

    private:
        friend class ConnectionGate;
        struct Parked {
            explicit Parked(asio::any_io_executor loop) : timer(loop) {}
            asio::steady_timer timer;
        };
        std::shared_ptr<Parked> parked_;
    };

    // `loop` is where the wait for no open connection runs (the main loop).
    ConnectionGate(std::size_t max_connections, asio::any_io_executor loop);

    // Completes when a connection may be accepted. Logs one WARN when it
    // starts pausing. While clients wait in the backlog every connection
    // that ends lets one in and the limit is reached again at once: that is
    // still the same pause, so the INFO that ends it comes only once the
    // open count has fallen to the low-water mark (a tenth below the limit),
    // from whichever worker gets it there. Runs on `waiter`'s loop.
    asio::awaitable<void> wait_for_room(Waiter& waiter);
    // One more open connection, when the limit allows it; an empty slot
    // when it does not (another worker took the last place first).
    Slot try_acquire();

    std::size_t open() const { return open_.load(); }
    // Calls `done` on `loop` once no connection is open: soon after the last
    // one ends, or at once (posted) when none is. One waiter at a time;
    // called on `loop`. A waiter still waiting when `loop` goes is dropped.
    void async_wait_empty(std::function<void()> done);
    // The most connections open at once since the last reset_peak.
    std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
    void reset_peak(std::size_t open_now) { peak_.store(open_now, std::memory_order_relaxed); }
    std::size_t max() const { return max_; }

private:
    void release();
    void wait_empty(std::function<void()> done);
    void wake_parked();

    const std::size_t max_;
    const std::size_t low_water_;
    // A WARN has been logged and its INFO not yet.
    std::atomic<bool> paused_{false};
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> peak_{0};
    // Accept loops parked on their own loops' timers.
    std::atomic<std::size_t> parked_count_{0};
    std::mutex parked_mu_;
    std::vector<std::weak_ptr<Waiter::Parked>> parked_;
    asio::any_io_executor loop_;
    std::atomic<bool> empty_waiting_{false};
    asio::steady_timer empty_timer_;  // parks the wait for no open connection; on `loop` only
};

}  // namespace vellumgate
