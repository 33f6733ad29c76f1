// The limit on client connections open at once. The accept loop asks for
// room before each accept and pauses (the kernel's backlog holds the
// waiting clients) while the limit is reached; each connection holds a
// slot until its task ends, on whatever worker that is.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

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
        const ConnectionGate* gate() const { return gate_.get(); }

    private:
        std::shared_ptr<ConnectionGate> gate_;
    };

    // `loop` is the accept loop's executor: the only place that waits.
    ConnectionGate(std::size_t max_connections, asio::any_io_executor loop);

    // Completes when a connection may be accepted. Logs one WARN when it
    // starts pausing. While clients wait in the backlog every connection
    // that ends lets one in and the limit is reached again at once: that is
    // still the same pause, so the INFO that ends it comes only once the
    // open count has fallen to the low-water mark (a tenth below the limit),
    // from whichever worker gets it there. Runs on `loop`.
    asio::awaitable<void> wait_for_room();
    // Counts one more open connection.
    Slot acquire();

    std::size_t open() const { return open_.load(); }
    // Calls `done` on `loop` once no connection is open: soon after the last
    // one ends, or at once (posted) when none is. One waiter at a time;
    // called on `loop`. A waiter still waiting when `loop` goes is dropped.
    void async_wait_empty(std::function<void()> done);
    // The most connections open at once since the last reset_peak (both on
    // the accept loop, like acquire()).
    std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
    void reset_peak(std::size_t open_now) { peak_.store(open_now, std::memory_order_relaxed); }
    std::size_t max() const { return max_; }

private:
    void release();
    void wait_empty(std::function<void()> done);

    const std::size_t max_;
    const std::size_t low_water_;
    // A WARN has been logged and its INFO not yet.
    std::atomic<bool> paused_{false};
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> peak_{0};
    std::atomic<bool> waiting_{false};
    asio::any_io_executor loop_;
    asio::steady_timer timer_;  // parks the paused accept loop; used on `loop` only
    std::atomic<bool> empty_waiting_{false};
    asio::steady_timer empty_timer_;  // parks the wait for no open connection; on `loop` only
};

}  // namespace vellumgate
