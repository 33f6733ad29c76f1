#include "proxy/pump.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vellumgate {

namespace detail {

asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void watch(const std::shared_ptr<Watches>& watches, unsigned wanted, asio::ip::tcp::socket& a,
           asio::ip::tcp::socket& b) {
    for (const Readiness what : {A_READABLE, A_WRITABLE, B_READABLE, B_WRITABLE}) {
        if (!(wanted & what) || (watches->watching & what)) continue;
        watches->watching |= what;
        socket_for(what, a, b).async_wait(wait_type_for(what), [watches, what](std::error_code) {
            watches->watching &= ~static_cast<unsigned>(what);
            // A failed or cancelled wait also counts as ready: the next read
            // or write reports the socket's state.
            watches->fired |= what;
            watches->fired_wakeup.notify();
        });
    }
}

}  // namespace detail

}  // namespace vellumgate
