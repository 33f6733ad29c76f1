#include "common/wakeup.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vellumgate {

void Wakeup::notify() {
    if (notified_) return;
    notified_ = true;
    // Cancelling is the wake-up: the parked wait completes from the loop.
    if (parked_) parked_->cancel();
}

asio::awaitable<void> Wakeup::wait() {
    if (!notified_) {
        parked_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
        // The timer never expires: only notify() ends this wait.
        co_await parked_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    parked_.reset();
}

}  // namespace vellumgate
