// The byte pump shared by raw forwarding and the terminate path, the stream
// interface it drives, its plain-TCP implementation and CountingStream.
//
// One coroutine moves both directions. It copies while the sockets have
// bytes and room, then registers readiness waits for what it needs next and
// parks until one of them fires. An idle pumped connection therefore holds
// one coroutine frame, two readiness waits and no copy buffer: a direction
// borrows a buffer of the configured size (8192 bytes by default) from its
// worker thread's pool only while bytes are moving through it. No allocation
// per chunk; each byte is copied once per direction (from the kernel into the
// lent buffer, written from there).
//
// relay() is the same pump for two plain TCP sockets: bytes move socket ->
// pipe -> socket inside the kernel (splice(2)), through a pipe lent from the
// worker's pool while bytes are in it, and never reach user space.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "common/stream.hpp"
#include "common/tcp_stream.hpp"
#include "common/wakeup.hpp"
#include "metrics/registry.hpp"
#include "proxy/idle.hpp"

namespace vellumgate {

// Bytes per read of the pump, per direction: the most bytes a direction has
// in flight (lent buffer or pipe). Bounds of COPY_BUFFER_BYTES.
inline constexpr std::size_t DEFAULT_COPY_BUFFER_BYTES = 8192;
inline constexpr std::size_t MIN_COPY_BUFFER_BYTES = 4096;
inline constexpr std::size_t MAX_COPY_BUFFER_BYTES = 1048576;

// Process-wide pump settings, set once at start-up (tests change them between
// connections). A pump reads them when it starts.
struct PumpSettings {
    std::size_t buffer_bytes = DEFAULT_COPY_BUFFER_BYTES;
    bool splice = true;  // relay() splices; false: it runs the copy loop
};
void configure_pump(PumpSettings settings);
PumpSettings pump_settings();

// Pipes open for relaying in the whole process: lent to a transfer or kept in
// a worker's pool (at most MAX_POOLED_PIPES per worker thread).
inline constexpr std::size_t MAX_POOLED_PIPES = 16;
std::size_t open_relay_pipes();

// Wraps the client side of a pump and counts the bytes as they move: reads
// (from the client) into `bytes_in`, writes (to the client) into `bytes_out`,
// both of the route's counters (the default upstream's are the global
// default-upstream series) and of the connection's own tally. Holds its own
// reference to the route's counters for as long as it lives; the wrapped
// stream and the tally are borrowed.
template <PumpStream S>
class CountingStream {
public:
    CountingStream(S& inner, std::shared_ptr<RouteMetrics> route, std::uint64_t& tally_in, std::uint64_t& tally_out)
        : inner_(inner), route_(std::move(route)), tally_in_(tally_in), tally_out_(tally_out) {}

    S& inner() { return inner_; }

    bool buffered() { return inner_.buffered(); }
    IoResult read_some(std::span<std::uint8_t> into) {
        return counted_in(inner_.read_some(into));
    }
    IoResult write_some(std::span<const std::uint8_t> from) { return counted(inner_.write_some(from)); }
    IoResult write_some(std::span<const std::uint8_t> from, bool more)
        requires CorkingStream<S>
    {
        return counted(inner_.write_some(from, more));
    }
    std::error_code push()
        requires CorkingStream<S>
    {
        return inner_.push();
    }
    std::error_code shutdown_write() { return inner_.shutdown_write(); }
    asio::ip::tcp::socket& socket() { return inner_.socket(); }

    IoResult splice_in(int pipe_write, std::size_t n)
        requires SplicingStream<S>
    {
        return counted_in(inner_.splice_in(pipe_write, n));
    }
    IoResult splice_out(int pipe_read, std::size_t n, bool more)
        requires SplicingStream<S>
    {
        return counted(inner_.splice_out(pipe_read, n, more));
    }

private:
    IoResult counted_in(IoResult r) {
        if (r.n > 0) {
            add(route_->bytes_in, r.n);
            tally_in_ += r.n;
        }
        return r;
    }
    IoResult counted(IoResult r) {
        if (r.n > 0) {
            add(route_->bytes_out, r.n);
            tally_out_ += r.n;
        }
        return r;
    }

    S& inner_;
    std::shared_ptr<RouteMetrics> route_;
    std::uint64_t& tally_in_;
    std::uint64_t& tally_out_;
};

// A buffer of `size` bytes lent by the current thread's pool between
// acquire() and release() (or the lease's end). Must be given back on the
// thread that took it, which holds for a pump that stays on one worker loop.
class BufferLease {
public:
    explicit BufferLease(std::size_t size = DEFAULT_COPY_BUFFER_BYTES) : size_(size) {}
    ~BufferLease() { release(); }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;

    void acquire();  // no effect while one is held
    void release();
    bool held() const { return data_ != nullptr; }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() { return {data_, size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
};

// A pipe lent by the current thread's pool, its capacity at least `capacity`
// bytes. release() returns it (it must be empty); anything else — the
// lease's end, discard() — closes it, so a pipe that may still hold bytes or
// that failed is never reused.
class PipeLease {
public:
    PipeLease() = default;
    ~PipeLease() { discard(); }
    PipeLease(const PipeLease&) = delete;
    PipeLease& operator=(const PipeLease&) = delete;

    std::error_code acquire(std::size_t capacity);  // no effect while one is held
    void release();
    void discard();
    bool held() const { return read_fd_ >= 0; }
    int read_fd() const { return read_fd_; }
    int write_fd() const { return write_fd_; }

private:
    int read_fd_ = -1, write_fd_ = -1;
    std::size_t capacity_ = 0;
};

namespace detail {

// Readiness a pump waits for: the read and write side of its two sockets.
enum Readiness : unsigned { A_READABLE = 1, A_WRITABLE = 2, B_READABLE = 4, B_WRITABLE = 8 };

// The readiness waits a pump has registered and those that fired, and the
// wake-up it parks on. Shared with the waits' callbacks, so that a wait that
// completes after the pump has ended still finds it.
struct Watches {
    unsigned watching = 0;  // registered waits
    unsigned fired = 0;     // waits completed since the pump last looked
    Wakeup fired_wakeup;
};

// Starts a wait for `what` (one of Readiness) on `socket`, unless one is
// already registered.
void watch(const std::shared_ptr<Watches>& watches, asio::ip::tcp::socket& socket, Readiness what);

// One direction's state: bytes lent and not yet written, and where it is.
struct Leg {
    enum class Phase : std::uint8_t { Copying, ShuttingDown, Done };
    explicit Leg(std::size_t buffer_bytes) : buffer(buffer_bytes) {}
    BufferLease buffer;                   // held only while bytes are in it
    std::uint32_t begin = 0, end = 0;     // unsent bytes [begin, end)
    Phase phase = Phase::Copying;
    bool readable = true;   // read before waiting: the source may have bytes
    bool writable = true;   // write before waiting
    bool more = false;      // the last read filled the buffer
    bool yielded = false;   // stopped after its chunk budget, not for lack of bytes
    bool moved = false;     // bytes were read or written since the pump last looked
};

inline constexpr unsigned MAX_CHUNKS_PER_TURN = 16;

// The last step of a leg whose source has ended and whose bytes are all
// written: shut the destination's write side (once it is writable). A leg
// already done has nothing left to do.
template <PumpStream To>
std::error_code finish_shutdown(Leg& leg, To& to) {
    if (leg.phase == Leg::Phase::Done || !leg.writable) return {};
    std::error_code ec = to.shutdown_write();
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        leg.writable = false;
        return {};
    }
    leg.phase = Leg::Phase::Done;
    return ec;
}

// Moves bytes `from` -> `to` until it has to wait, its chunk budget is spent
// or it is done. Returns a failure, if any.
template <PumpStream From, PumpStream To>
std::error_code advance(Leg& leg, From& from, To& to) {
    using Phase = Leg::Phase;
    leg.yielded = false;
    for (unsigned chunk = 0; chunk < MAX_CHUNKS_PER_TURN; ++chunk) {
        if (leg.begin < leg.end) {
            if (!leg.writable) return {};
            const auto pending = leg.buffer.span().subspan(leg.begin, leg.end - leg.begin);
            IoResult w;
            if constexpr (CorkingStream<To>) {
                w = to.write_some(pending, leg.more);
            } else {
                w = to.write_some(pending);
            }
            if (w.ec == asio::error::would_block || w.ec == asio::error::try_again) {
                leg.writable = false;
                return {};
            }
            if (w.ec) return w.ec;
            if (w.n == 0) return write_zero_error();
            leg.moved = true;
            leg.begin = static_cast<std::uint32_t>(leg.begin + w.n);
            if (leg.begin == leg.end) {
                leg.buffer.release();
                leg.begin = leg.end = 0;
            }
            continue;
        }
        if (leg.phase != Phase::Copying) return finish_shutdown(leg, to);
        if (!leg.readable && !from.buffered()) {
            if constexpr (CorkingStream<To>) {
                // Nothing more to add for now: send what was held back.
                return to.push();
            }
            return {};
        }
        leg.buffer.acquire();
        IoResult r = from.read_some(leg.buffer.span());
        if (r.n > 0) {
            leg.moved = true;
            leg.end = static_cast<std::uint32_t>(r.n);
            // A short read means the socket is drained for now.
            leg.more = r.n == leg.buffer.size();
            leg.readable = leg.more;
            continue;
        }
        leg.buffer.release();
        if (r.ec == asio::error::would_block || r.ec == asio::error::try_again) {
            leg.readable = false;
            continue;  // pushes what is held back, then waits
        }
        if (r.ec == asio::error::eof) {
            leg.phase = Phase::ShuttingDown;
            continue;
        }
        return r.ec ? r.ec : std::make_error_code(std::errc::io_error);
    }
    leg.yielded = true;
    return {};
}

// Registers the waits `leg` needs: readability of its source when it wants
// to read, writability of its sink when a write or shutdown must wait.
template <PumpStream From, PumpStream To>
void watch_leg(const std::shared_ptr<Watches>& watches, const Leg& leg, From& from, To& to, Readiness from_readable,
               Readiness to_writable) {
    if (leg.phase == Leg::Phase::Done) return;
    const bool must_write = leg.begin < leg.end || leg.phase == Leg::Phase::ShuttingDown;
    if (must_write && !leg.writable) watch(watches, to.socket(), to_writable);
    if (!must_write && !leg.readable && !from.buffered()) watch(watches, from.socket(), from_readable);
}

// Parks until some watched readiness has fired (at once if one has, or if
// nothing is watched).
asio::awaitable<void> park(Watches& watches);

// Resumes the calling coroutine from its loop's queue.
asio::awaitable<void> yield();

}  // namespace detail

namespace detail {

// The loop both pumps share: `step` advances both directions (returning the
// first failure), `watch` registers the waits they need. Ends when both legs
// are done or on the first failure, which it returns; with an idle watch,
// moving bytes stamps it, and an expired watch ends it with `timed_out`.
template <class Step, class Watch>
asio::awaitable<std::error_code> drive(Leg& a_to_b, Leg& b_to_a, asio::ip::tcp::socket& a, asio::ip::tcp::socket& b,
                                       IdleWatch* idle, Step step, Watch watch) {
    auto watches = std::make_shared<Watches>();
    std::error_code failure;
    for (;;) {
        failure = step();
        if (failure) break;
        if (idle) {
            if (idle->expired()) {
                failure = std::make_error_code(std::errc::timed_out);
                break;
            }
            if (a_to_b.moved || b_to_a.moved) idle->touch();
            a_to_b.moved = b_to_a.moved = false;
        }
        if (a_to_b.phase == Leg::Phase::Done && b_to_a.phase == Leg::Phase::Done) break;
        if (a_to_b.yielded || b_to_a.yielded) {
            // A stream that never runs dry must still let the loop's other
            // connections run.
            co_await yield();
        } else {
            watch(watches);
            co_await park(*watches);
        }
        const unsigned fired = std::exchange(watches->fired, 0u);
        if (fired & A_READABLE) a_to_b.readable = true;
        if (fired & B_WRITABLE) a_to_b.writable = true;
        if (fired & B_READABLE) b_to_a.readable = true;
        if (fired & A_WRITABLE) b_to_a.writable = true;
    }
    a_to_b.buffer.release();
    b_to_a.buffer.release();
    if (watches->watching != 0) {
        // Waits still registered (after a failure) hold only the watches,
        // never this frame; cancelling them lets the watches go at once.
        std::error_code ignored;
        a.cancel(ignored);
        b.cancel(ignored);
    }
    co_return failure;
}

}  // namespace detail

// Copies both ways until both directions have ended. When one side's stream
// ends, the other side's writing side is shut down and the opposite direction
// goes on. The first read, write or shutdown failure on either side ends the
// whole pump at once and is returned; a clean end of both returns no error.
// With an idle watch, moving bytes stamps it, and once the watch has expired
// the pump ends with `timed_out`.
template <PumpStream A, PumpStream B>
asio::awaitable<std::error_code> pump(A& a, B& b, IdleWatch* idle = nullptr) {
    const std::size_t size = pump_settings().buffer_bytes;
    detail::Leg a_to_b(size), b_to_a(size);
    co_return co_await detail::drive(
        a_to_b, b_to_a, a.socket(), b.socket(), idle,
        [&] {
            std::error_code failure = detail::advance(a_to_b, a, b);
            if (!failure) failure = detail::advance(b_to_a, b, a);
            return failure;
        },
        [&](const std::shared_ptr<detail::Watches>& watches) {
            detail::watch_leg(watches, a_to_b, a, b, detail::A_READABLE, detail::B_WRITABLE);
            detail::watch_leg(watches, b_to_a, b, a, detail::B_READABLE, detail::A_WRITABLE);
        });
}

// pump() for raw forwarding between two plain TCP sockets, with the same
// half-close order, errors and byte counts. With splicing on (the default),
// each direction moves its bytes socket -> pipe -> socket in the kernel; a
// direction that cannot splice (no pipe to be had, or a socket the kernel
// will not splice) copies instead.
asio::awaitable<std::error_code> relay(CountingStream<TcpStream>& a, TcpStream& b, IdleWatch* idle = nullptr);

}  // namespace vellumgate
