// The byte pump shared by raw forwarding and the terminate path, the stream
// interface it drives, its plain-TCP implementation and CountingStream.
//
// One coroutine moves both directions. It copies while the sockets have
// bytes and room, then registers readiness waits for what it needs next and
// parks until one of them fires. An idle pumped connection therefore holds
// one coroutine frame, two readiness waits and no copy buffer: a direction
// borrows an 8192-byte buffer from its worker thread's pool only while bytes
// are moving through it. No allocation per chunk; each byte is copied once
// per direction (from the kernel into the lent buffer, written from there).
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
#include "metrics/registry.hpp"
#include "proxy/idle.hpp"

namespace vellumgate {

// Bytes per read of the pump, per direction.
inline constexpr std::size_t COPY_BUFFER_SIZE = 8192;

// Wraps the client side of a pump and counts the bytes as they move: reads
// (from the client) into `bytes_in`, writes (to the client) into `bytes_out`.
// With a route handle these are the route's counters; without one they are
// the global default-upstream counters. Holds its own reference to the
// route's counters for as long as it lives; the wrapped stream is borrowed.
template <PumpStream S>
class CountingStream {
public:
    CountingStream(S& inner, std::shared_ptr<RouteMetrics> route) : inner_(inner), route_(std::move(route)) {}

    S& inner() { return inner_; }

    bool buffered() { return inner_.buffered(); }
    IoResult read_some(std::span<std::uint8_t> into) {
        IoResult r = inner_.read_some(into);
        if (r.n > 0) add(route_ ? route_->bytes_in : global_metrics().default_bytes_in, r.n);
        return r;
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

private:
    IoResult counted(IoResult r) {
        if (r.n > 0) add(route_ ? route_->bytes_out : global_metrics().default_bytes_out, r.n);
        return r;
    }

    S& inner_;
    std::shared_ptr<RouteMetrics> route_;
};

// A COPY_BUFFER_SIZE buffer lent by the current thread's pool between
// acquire() and release() (or the lease's end). Must be given back on the
// thread that took it, which holds for a pump that stays on one worker loop.
class BufferLease {
public:
    BufferLease() = default;
    ~BufferLease() { release(); }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;

    void acquire();  // no effect while one is held
    void release();
    bool held() const { return data_ != nullptr; }
    std::span<std::uint8_t> span() { return {data_, COPY_BUFFER_SIZE}; }

private:
    std::uint8_t* data_ = nullptr;
};

namespace detail {

// Readiness a pump waits for: the read and write side of its two sockets.
enum Readiness : unsigned { A_READABLE = 1, A_WRITABLE = 2, B_READABLE = 4, B_WRITABLE = 8 };

// Where a parked pump waits. While the pump is parked, only the callbacks of
// its readiness waits own this (and this owns the parked pump), so a loop
// torn down with the pump parked frees all of it with the waits.
class Parking : public std::enable_shared_from_this<Parking> {
public:
    Parking() = default;
    Parking(const Parking&) = delete;
    Parking& operator=(const Parking&) = delete;

    // Starts a wait for `what` (one of Readiness) on `socket`, unless one
    // is already registered.
    static void watch(const std::shared_ptr<Parking>& self, asio::ip::tcp::socket& socket, Readiness what);
    // Gives up the caller's reference and completes, handing it back, once
    // some watched readiness has fired (at once if one has, or if nothing is
    // watched).
    static asio::awaitable<std::shared_ptr<Parking>> park(std::shared_ptr<Parking> self);
    // What fired since the last call; clears it.
    unsigned take_fired() { return std::exchange(fired_, 0u); }
    bool watching() const { return watching_ != 0; }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void resume(std::shared_ptr<Parking> owner) = 0;
    };
    template <class Handler>
    struct HandlerWaiter;

    void fire(Readiness what);

    unsigned watching_ = 0;  // registered waits
    unsigned fired_ = 0;     // waits completed since the pump last looked
    std::unique_ptr<Waiter> parked_;
};

// One direction's state: bytes lent and not yet written, and where it is.
struct Leg {
    enum class Phase : std::uint8_t { Copying, ShuttingDown, Done };
    BufferLease buffer;                   // held only while bytes are in it
    std::uint16_t begin = 0, end = 0;     // unsent bytes [begin, end)
    Phase phase = Phase::Copying;
    bool readable = true;   // read before waiting: the source may have bytes
    bool writable = true;   // write before waiting
    bool more = false;      // the last read filled the buffer
    bool yielded = false;   // stopped after its chunk budget, not for lack of bytes
    bool moved = false;     // bytes were read or written since the pump last looked
};

inline constexpr unsigned MAX_CHUNKS_PER_TURN = 16;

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
            leg.begin = static_cast<std::uint16_t>(leg.begin + w.n);
            if (leg.begin == leg.end) {
                leg.buffer.release();
                leg.begin = leg.end = 0;
            }
            continue;
        }
        if (leg.phase == Phase::Done) return {};
        if (leg.phase == Phase::ShuttingDown) {
            if (!leg.writable) return {};
            std::error_code ec = to.shutdown_write();
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                leg.writable = false;
                return {};
            }
            leg.phase = Phase::Done;
            return ec;
        }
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
            leg.end = static_cast<std::uint16_t>(r.n);
            // A short read means the socket is drained for now.
            leg.more = r.n == COPY_BUFFER_SIZE;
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
void watch(const std::shared_ptr<Parking>& parking, const Leg& leg, From& from, To& to, Readiness from_readable,
           Readiness to_writable) {
    if (leg.phase == Leg::Phase::Done) return;
    const bool must_write = leg.begin < leg.end || leg.phase == Leg::Phase::ShuttingDown;
    if (must_write && !leg.writable) Parking::watch(parking, to.socket(), to_writable);
    if (!must_write && !leg.readable && !from.buffered()) Parking::watch(parking, from.socket(), from_readable);
}

// Resumes the calling coroutine from its loop's queue.
asio::awaitable<void> yield();

}  // namespace detail

// Copies both ways until both directions have ended. When one side's stream
// ends, the other side's writing side is shut down and the opposite direction
// goes on. The first read, write or shutdown failure on either side ends the
// whole pump at once and is returned; a clean end of both returns no error.
// With an idle watch, moving bytes stamps it, and once the watch has expired
// the pump ends with `timed_out`.
template <PumpStream A, PumpStream B>
asio::awaitable<std::error_code> pump(A& a, B& b, IdleWatch* idle = nullptr) {
    using detail::Leg;
    auto parking = std::make_shared<detail::Parking>();
    Leg a_to_b, b_to_a;
    std::error_code failure;
    for (;;) {
        failure = detail::advance(a_to_b, a, b);
        if (!failure) failure = detail::advance(b_to_a, b, a);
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
            co_await detail::yield();
        } else {
            detail::watch(parking, a_to_b, a, b, detail::A_READABLE, detail::B_WRITABLE);
            detail::watch(parking, b_to_a, b, a, detail::B_READABLE, detail::A_WRITABLE);
            parking = co_await detail::Parking::park(std::move(parking));
        }
        const unsigned fired = parking->take_fired();
        if (fired & detail::A_READABLE) a_to_b.readable = true;
        if (fired & detail::B_WRITABLE) a_to_b.writable = true;
        if (fired & detail::B_READABLE) b_to_a.readable = true;
        if (fired & detail::A_WRITABLE) b_to_a.writable = true;
    }
    a_to_b.buffer.release();
    b_to_a.buffer.release();
    if (parking->watching()) {
        // Waits still registered (after a failure) only hold the parking,
        // never this frame; cancelling them lets it go at once.
        std::error_code ignored;
        a.socket().cancel(ignored);
        b.socket().cancel(ignored);
    }
    co_return failure;
}

}  // namespace vellumgate
