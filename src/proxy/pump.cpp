#include "proxy/pump.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vellumgate {

// relay() needs both of its streams to splice, and the client side to cork.
static_assert(SplicingStream<CountingStream<TcpStream>> && SplicingStream<TcpStream>);
static_assert(CorkingStream<CountingStream<TcpStream>> && CorkingStream<TcpStream>);

namespace detail {

asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void watch(const std::shared_ptr<Watches>& watches, asio::ip::tcp::socket& socket, Readiness what) {
    if (watches->watching & what) return;
    watches->watching |= what;
    const bool read = what == A_READABLE || what == B_READABLE;
    socket.async_wait(read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                      [watches, what](std::error_code) {
                          watches->watching &= ~static_cast<unsigned>(what);
                          // A failed or cancelled wait also counts as ready:
                          // the next read or write reports the socket's state.
                          watches->fired |= what;
                          watches->fired_wakeup.notify();
                      });
}

}  // namespace detail

asio::awaitable<std::error_code> relay(CountingStream<TcpStream>& a, TcpStream& b, PumpSettings settings,
                                       IdleWatch* idle) {
    if (!settings.splice) return detail::drive<detail::CopyDirection>(a, b, settings.buffer_bytes, 0, idle);
    return detail::drive<detail::SpliceDirection>(a, b, settings.buffer_bytes, settings.pipe_bytes, idle);
}

}  // namespace vellumgate
