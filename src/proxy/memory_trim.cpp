/*
 * Watches the number of open connections from a coroutine and hands a trim of the heap to the
 * blocking pool once a burst has drained. The coroutine shares ownership of its state with the
 * BurstTrim object, so it can still wake and read the stop flag after that object is gone.
 */
#include "proxy/memory_trim.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/runtime.hpp"
#include "proxy/conn_gate.hpp"

namespace vellumgate {

void release_free_memory() {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

struct BurstTrim::State {
    State(std::shared_ptr<ConnectionGate> g, BlockingPool& p, asio::any_io_executor loop)
        : gate(std::move(g)), pool(p), timer(std::move(loop)) {}
    std::shared_ptr<ConnectionGate> gate;
    BlockingPool& pool;
    asio::steady_timer timer;
    std::size_t last_open = 0;
    bool stopped = false;
};

BurstTrim::BurstTrim(std::shared_ptr<ConnectionGate> gate, BlockingPool& pool, asio::any_io_executor loop)
    : state_(std::make_shared<State>(std::move(gate), pool, loop)) {
    asio::co_spawn(loop, run(state_), asio::detached);
}

BurstTrim::~BurstTrim() {
    // The flag covers a wait that has already completed and can no longer be cancelled; the cancel
    // ends one still pending.
    state_->stopped = true;
    state_->timer.cancel();
}

asio::awaitable<void> BurstTrim::run(std::shared_ptr<State> state) {
    while (!state->stopped) {
        state->timer.expires_after(TRIM_CHECK_PERIOD);
        auto [ec] = co_await state->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || state->stopped) co_return;
        const std::size_t open = state->gate->open();
        // Stores this look's count for the next one and yields the previous count.
        const std::size_t before = std::exchange(state->last_open, open);
        if (trim_due(state->gate->peak(), before, open)) {
            // With a peak of 1000, 750 open before and 700 now, 1000 >= 956 and 750 < 764, so a
            // trim is due. The peak then restarts at 700, and the same closed connections do not
            // trigger another.
            state->gate->reset_peak(open);
            // A walk over every arena: not on a loop.
            state->pool.post([] { release_free_memory(); });
        }
    }
}

}  // namespace vellumgate
