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

BufferLease::BufferLease() {
    auto& pool = thread_pool();
    if (pool.free.empty()) {
        data_ = new std::uint8_t[COPY_BUFFER_SIZE];
    } else {
        data_ = pool.free.back();
        pool.free.pop_back();
    }
}

BufferLease::~BufferLease() {
    auto& pool = thread_pool();
    if (pool.free.size() < MAX_POOLED_BUFFERS) {
        pool.free.push_back(data_);
    } else {
        delete[] data_;
    }
}

TcpStream::TcpStream(asio::ip::tcp::socket& socket) : socket_(socket) {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
}

// Not a coroutine of its own: an idle connection waits in Asio's operation
// directly, without one more frame per direction.
asio::awaitable<WaitResult> TcpStream::wait_readable() {
    return socket_.async_wait(asio::socket_base::wait_read, use_nothrow);
}

asio::awaitable<IoResult> TcpStream::read_some(std::span<std::uint8_t> into) {
    std::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
    co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::write_all(std::span<const std::uint8_t> from, bool more) {
    const asio::socket_base::message_flags flags = more ? MSG_MORE : 0;
    // A write without MSG_MORE sends everything held back before it too.
    corked_ = more;
    std::size_t done = 0;
    while (done < from.size()) {
        // Loopback and healthy peers usually take the whole chunk at once;
        // only a full send buffer costs an asynchronous wait.
        std::error_code ec;
        std::size_t n = socket_.send(asio::buffer(from.data() + done, from.size() - done), flags, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wec] = co_await socket_.async_wait(asio::socket_base::wait_write, use_nothrow);
            if (wec) co_return IoResult{wec, done};
            continue;
        }
        if (ec) co_return IoResult{ec, done};
        if (n == 0) co_return IoResult{write_zero_error(), done};
        done += n;
    }
    co_return IoResult{{}, done};
}

std::error_code TcpStream::push() {
    if (!corked_) return {};
    corked_ = false;
    // Setting TCP_NODELAY (again) sends any held-back partial segment now.
    std::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    return ec;
}

asio::awaitable<std::error_code> TcpStream::shutdown_write() {
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    co_return ec;
}

void TcpStream::cancel() {
    std::error_code ignored;
    socket_.cancel(ignored);
}

namespace detail {

asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void Join::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), [this](std::exception_ptr) { ended_.notify(); });
}

}  // namespace detail

}  // namespace vellumgate
