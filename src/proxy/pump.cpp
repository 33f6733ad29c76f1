#include "proxy/pump.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <sys/socket.h>

#include <vector>

namespace vellumgate {
namespace {

constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

class WriteZeroCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vellumgate.pump"; }
    std::string message(int) const override { return "failed to write whole buffer"; }
};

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

std::error_code write_zero_error() {
    static const WriteZeroCategory category;
    return {1, category};
}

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

TcpStream::TcpStream(asio::ip::tcp::socket& socket) : socket_(socket) {
    std::error_code ignored;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

IoResult TcpStream::read_some(std::span<std::uint8_t> into) {
    std::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
    return IoResult{ec, n};
}

IoResult TcpStream::write_some(std::span<const std::uint8_t> from, bool more) {
    std::error_code ec;
    std::size_t n = socket_.send(asio::buffer(from.data(), from.size()), more ? MSG_MORE : 0, ec);
    // A write without MSG_MORE sends everything held back before it too.
    if (!ec) corked_ = more;
    return IoResult{ec, n};
}

std::error_code TcpStream::push() {
    if (!corked_) return {};
    corked_ = false;
    // Setting TCP_NODELAY (again) sends any held-back partial segment now.
    std::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    return ec;
}

std::error_code TcpStream::shutdown_write() {
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    return ec;
}

asio::awaitable<IoResult> TcpStream::write_all(std::span<const std::uint8_t> from) {
    std::size_t done = 0;
    while (done < from.size()) {
        IoResult r = write_some(from.subspan(done));
        if (r.ec == asio::error::would_block || r.ec == asio::error::try_again) {
            auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, use_nothrow);
            if (ec) co_return IoResult{ec, done};
            continue;
        }
        if (r.ec) co_return IoResult{r.ec, done};
        if (r.n == 0) co_return IoResult{write_zero_error(), done};
        done += r.n;
    }
    co_return IoResult{{}, done};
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
