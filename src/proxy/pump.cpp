#include "proxy/pump.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>
#include "common/io.hpp"

namespace vellumgate {
namespace {

std::atomic<std::size_t> g_buffer_bytes{DEFAULT_COPY_BUFFER_BYTES};
std::atomic<bool> g_splice{true};
std::atomic<std::size_t> g_open_pipes{0};

// Buffers a worker keeps for reuse once no transfer needs them. Beyond this
// many they go back to the allocator, so a burst of busy connections does not
// pin its peak memory for ever.
constexpr std::size_t MAX_POOLED_BUFFERS = 32;

// Every pooled buffer is `size` bytes; a lease of another size (the setting
// changed) empties the pool first.
struct BufferPool {
    std::size_t size = 0;
    std::vector<std::uint8_t*> free;
    void clear() {
        for (auto* p : free) delete[] p;
        free.clear();
    }
    ~BufferPool() { clear(); }
};

BufferPool& thread_pool() {
    thread_local BufferPool pool;
    return pool;
}

void close_pipe(int read_fd, int write_fd) {
    ::close(read_fd);
    ::close(write_fd);
    g_open_pipes.fetch_sub(1, std::memory_order_relaxed);
}

// Empty pipes a worker keeps for reuse, all of one capacity.
struct PipePool {
    std::size_t capacity = 0;
    std::vector<std::pair<int, int>> free;
    void clear() {
        for (auto [r, w] : free) close_pipe(r, w);
        free.clear();
    }
    ~PipePool() { clear(); }
};

PipePool& thread_pipes() {
    thread_local PipePool pool;
    return pool;
}

}  // namespace

void configure_pump(PumpSettings settings) {
    g_buffer_bytes.store(settings.buffer_bytes, std::memory_order_relaxed);
    g_splice.store(settings.splice, std::memory_order_relaxed);
}

PumpSettings pump_settings() {
    return PumpSettings{g_buffer_bytes.load(std::memory_order_relaxed), g_splice.load(std::memory_order_relaxed)};
}

std::size_t open_relay_pipes() { return g_open_pipes.load(std::memory_order_relaxed); }

void BufferLease::acquire() {
    if (data_) return;
    auto& pool = thread_pool();
    if (pool.size != size_) {
        pool.clear();
        pool.size = size_;
    }
    if (pool.free.empty()) {
        data_ = new std::uint8_t[size_];
    } else {
        data_ = pool.free.back();
        pool.free.pop_back();
    }
}

void BufferLease::release() {
    if (!data_) return;
    auto& pool = thread_pool();
    if (pool.size == size_ && pool.free.size() < MAX_POOLED_BUFFERS) {
        pool.free.push_back(data_);
    } else {
        delete[] data_;
    }
    data_ = nullptr;
}

std::error_code PipeLease::acquire(std::size_t capacity) {
    if (held()) return {};
    auto& pool = thread_pipes();
    if (pool.capacity != capacity) {
        pool.clear();
        pool.capacity = capacity;
    }
    if (!pool.free.empty()) {
        std::tie(read_fd_, write_fd_) = pool.free.back();
        pool.free.pop_back();
        capacity_ = capacity;
        return {};
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {errno, std::system_category()};
    g_open_pipes.fetch_add(1, std::memory_order_relaxed);
    // The kernel rounds the size up to whole pages (a power of two of them);
    // the relay never puts more than `capacity` bytes in.
    if (::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity)) < 0) {
        std::error_code ec(errno, std::system_category());
        close_pipe(fds[0], fds[1]);
        return ec;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    capacity_ = capacity;
    return {};
}

void PipeLease::release() {
    if (!held()) return;
    auto& pool = thread_pipes();
    if (pool.capacity == capacity_ && pool.free.size() < MAX_POOLED_PIPES) {
        pool.free.emplace_back(read_fd_, write_fd_);
    } else {
        close_pipe(read_fd_, write_fd_);
    }
    read_fd_ = write_fd_ = -1;
}

void PipeLease::discard() {
    if (!held()) return;
    close_pipe(read_fd_, write_fd_);
    read_fd_ = write_fd_ = -1;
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

// One direction of relay(): the copy leg's state and flags, plus the pipe.
struct SpliceLeg {
    explicit SpliceLeg(std::size_t capacity) : leg(capacity), capacity(capacity) {}
    Leg leg;                 // phase and readiness flags; the copy state once fallen back
    PipeLease pipe;          // held only while bytes are in it
    std::size_t in_pipe = 0; // bytes spliced in and not yet out
    std::size_t capacity;
    bool spliced = true;     // false: this direction copies
};

namespace {

// The kernel cannot splice this socket or pipe: copy instead.
bool splice_unsupported(const std::error_code& ec) {
    return ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
           ec == std::errc::operation_not_supported;
}

// advance() for a spliced direction: the same steps with the pipe in place
// of the lent buffer. Falls back to copying for good when no pipe can be had
// or the kernel refuses to splice, which can only happen with the pipe empty.
template <class From, class To>
std::error_code advance_spliced(SpliceLeg& s, From& from, To& to) {
    using Phase = Leg::Phase;
    if (!s.spliced) return advance(s.leg, from, to);
    Leg& leg = s.leg;
    leg.yielded = false;
    for (unsigned chunk = 0; chunk < MAX_CHUNKS_PER_TURN; ++chunk) {
        if (s.in_pipe > 0) {
            if (!leg.writable) return {};
            IoResult w = to.splice_out(s.pipe.read_fd(), s.in_pipe, leg.more);
            if (w.ec == asio::error::would_block || w.ec == asio::error::try_again) {
                leg.writable = false;
                return {};
            }
            if (w.ec || w.n == 0) {
                s.pipe.discard();
                s.in_pipe = 0;
                return w.ec ? w.ec : write_zero_error();
            }
            leg.moved = true;
            s.in_pipe -= w.n;
            if (s.in_pipe == 0) s.pipe.release();
            continue;
        }
        if (leg.phase != Phase::Copying) return finish_shutdown(leg, to);
        if (!leg.readable) return to.push();
        if (s.pipe.acquire(s.capacity)) {
            s.spliced = false;
            return advance(s.leg, from, to);
        }
        IoResult r = from.splice_in(s.pipe.write_fd(), s.capacity);
        if (r.n > 0) {
            leg.moved = true;
            s.in_pipe = r.n;
            leg.more = r.n == s.capacity;
            // A short splice need not mean the socket is drained (a pipe
            // holds a limited number of segments): read again until it
            // says so.
            continue;
        }
        if (r.ec == asio::error::would_block || r.ec == asio::error::try_again) {
            s.pipe.release();
            leg.readable = false;
            continue;  // pushes what is held back, then waits
        }
        if (r.ec == asio::error::eof) {
            s.pipe.release();
            leg.phase = Phase::ShuttingDown;
            continue;
        }
        if (splice_unsupported(r.ec)) {
            s.pipe.release();
            s.spliced = false;
            return advance(s.leg, from, to);
        }
        // The socket failed, not the pipe: a failed splice moved nothing,
        // so the pipe is still empty and can serve another transfer.
        s.pipe.release();
        return r.ec ? r.ec : std::make_error_code(std::errc::io_error);
    }
    leg.yielded = true;
    return {};
}

template <class From, class To>
void watch_spliced(const std::shared_ptr<Watches>& watches, const SpliceLeg& s, From& from, To& to,
                   Readiness from_readable, Readiness to_writable) {
    if (!s.spliced) return watch_leg(watches, s.leg, from, to, from_readable, to_writable);
    const Leg& leg = s.leg;
    if (leg.phase == Leg::Phase::Done) return;
    const bool must_write = s.in_pipe > 0 || leg.phase == Leg::Phase::ShuttingDown;
    if (must_write && !leg.writable) watch(watches, to.socket(), to_writable);
    if (!must_write && !leg.readable) watch(watches, from.socket(), from_readable);
}

}  // namespace

}  // namespace detail

asio::awaitable<std::error_code> relay(CountingStream<TcpStream>& a, TcpStream& b, IdleWatch* idle) {
    const PumpSettings settings = pump_settings();
    if (!settings.splice) co_return co_await pump(a, b, idle);
    detail::SpliceLeg a_to_b(settings.buffer_bytes), b_to_a(settings.buffer_bytes);
    co_return co_await detail::drive(
        a_to_b.leg, b_to_a.leg, a.socket(), b.socket(), idle,
        [&] {
            std::error_code failure = detail::advance_spliced(a_to_b, a, b);
            if (!failure) failure = detail::advance_spliced(b_to_a, b, a);
            return failure;
        },
        [&](const std::shared_ptr<detail::Watches>& watches) {
            detail::watch_spliced(watches, a_to_b, a, b, detail::A_READABLE, detail::B_WRITABLE);
            detail::watch_spliced(watches, b_to_a, b, a, detail::B_READABLE, detail::A_WRITABLE);
        });
}

}  // namespace vellumgate
