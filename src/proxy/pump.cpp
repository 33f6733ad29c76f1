#include "proxy/pump.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <vector>
#include "common/io.hpp"

namespace vellumgate {
namespace {


// Buffers a worker keeps for reuse once no transfer needs them. Beyond this
// many they go back to the allocator, so a burst of busy connections does not
// pin its peak memory for ever.
constexpr std::size_t MAX_POOLED_BUFFERS = 32;

struct BufferPool {
    std::vector<std::uint8_t*> free;
    ~BufferPool() {
        for (auto* p : free) delete[] p;
    }
};

BufferPool& thread_pool() {
    thread_local BufferPool pool;
    return pool;
}

}  // namespace

void BufferLease::acquire() {
    if (data_) return;
    auto& pool = thread_pool();
    if (pool.free.empty()) {
        data_ = new std::uint8_t[COPY_BUFFER_SIZE];
    } else {
        data_ = pool.free.back();
        pool.free.pop_back();
    }
}

void BufferLease::release() {
    if (!data_) return;
    auto& pool = thread_pool();
    if (pool.free.size() < MAX_POOLED_BUFFERS) {
        pool.free.push_back(data_);
    } else {
        delete[] data_;
    }
    data_ = nullptr;
}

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

asio::awaitable<void> park(Watches& watches) {
    if (watches.fired != 0 || watches.watching == 0) co_return;
    watches.fired_wakeup.reset();
    co_await watches.fired_wakeup.wait();
}

}  // namespace detail

}  // namespace vellumgate
