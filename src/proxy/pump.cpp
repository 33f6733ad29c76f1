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

template <class Handler>
struct Parking::HandlerWaiter final : Parking::Waiter {
    explicit HandlerWaiter(Handler&& h) : handler(std::move(h)) {}
    void resume(std::shared_ptr<Parking> owner) override {
        // Through the loop's queue, not from inside the wait's callback.
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [h = std::move(handler), owner = std::move(owner)]() mutable {
            std::move(h)(std::move(owner));
        });
    }
    Handler handler;
};

void Parking::watch(const std::shared_ptr<Parking>& self, asio::ip::tcp::socket& socket, Readiness what) {
    if (self->watching_ & what) return;
    self->watching_ |= what;
    const bool read = what == A_READABLE || what == B_READABLE;
    socket.async_wait(read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                      [self, what](std::error_code) { self->fire(what); });
}

void Parking::fire(Readiness what) {
    watching_ &= ~static_cast<unsigned>(what);
    // A failed or cancelled wait also counts as ready: the next read or
    // write reports the socket's real state.
    fired_ |= what;
    if (auto waiter = std::move(parked_)) waiter->resume(shared_from_this());
}

asio::awaitable<std::shared_ptr<Parking>> Parking::park(std::shared_ptr<Parking> self) {
    if (self->fired_ != 0 || self->watching_ == 0) co_return self;
    Parking* raw = self.get();
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::shared_ptr<Parking>)>(
        [raw, &self](auto handler) {
            raw->parked_ = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
            self.reset();  // the waits own it now
        },
        asio::use_awaitable);
}

}  // namespace detail

}  // namespace vellumgate
