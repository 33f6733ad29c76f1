// The byte pump shared by raw forwarding and the terminate path.
//
// One coroutine moves both directions of a connection. Each direction is a
// leg (proxy/pump_leg.hpp) that moves bytes while the sockets have bytes and
// room; then the pump registers the readiness waits the legs need next and
// parks until one of them fires. An idle pumped connection therefore holds
// one coroutine frame, two readiness waits and neither a copy buffer nor a
// pipe: a leg borrows one of PumpSettings::buffer_bytes from its worker
// thread's pool only while bytes are moving through it.
//
// pump() copies, over any two streams meeting the stream contract
// (common/stream.hpp). relay() is the same pump for two plain TCP sockets,
// splicing socket -> pipe -> socket inside the kernel so that the bytes never
// reach user space.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include "common/stream.hpp"
#include "common/tcp_stream.hpp"
#include "common/wakeup.hpp"
#include "proxy/counting_stream.hpp"
#include "proxy/idle.hpp"
#include "proxy/pump_leg.hpp"
#include "proxy/pump_settings.hpp"

namespace vellumgate {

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

// Registers the wait a leg from `source` to `sink` needs.
inline void watch(const std::shared_ptr<Watches>& watches, Wait wait, asio::ip::tcp::socket& source,
                  Readiness source_readable, asio::ip::tcp::socket& sink, Readiness sink_writable) {
    if (wait == Wait::SourceReadable) watch(watches, source, source_readable);
    if (wait == Wait::SinkWritable) watch(watches, sink, sink_writable);
}

// Resumes the calling coroutine from its loop's queue.
asio::awaitable<void> yield();

// The pump: runs a Direction each way (CopyDirection or SpliceDirection)
// until both are done or one fails, and returns the failure; with an idle
// watch, moving bytes stamps it, and an expired watch ends it with
// `timed_out`.
template <class Direction, PumpStream A, PumpStream B>
asio::awaitable<std::error_code> drive(A& a, B& b, std::size_t buffer_bytes, std::size_t pipe_bytes,
                                       IdleWatch* idle) {
    Direction a_to_b(buffer_bytes, pipe_bytes), b_to_a(buffer_bytes, pipe_bytes);
    auto watches = std::make_shared<Watches>();
    std::error_code failure;
    for (;;) {
        failure = a_to_b.advance(a, b);
        if (!failure) failure = b_to_a.advance(b, a);
        if (failure) break;
        if (idle) {
            if (idle->expired()) {
                failure = std::make_error_code(std::errc::timed_out);
                break;
            }
            if (a_to_b.leg.moved || b_to_a.leg.moved) idle->touch();
            a_to_b.leg.moved = b_to_a.leg.moved = false;
        }
        if (a_to_b.leg.phase == Leg::Phase::Done && b_to_a.leg.phase == Leg::Phase::Done) break;
        if (a_to_b.leg.yielded || b_to_a.leg.yielded) {
            // A stream that never runs dry must still let the loop's other
            // connections run.
            co_await yield();
        } else {
            watch(watches, a_to_b.next_wait(a), a.socket(), A_READABLE, b.socket(), B_WRITABLE);
            watch(watches, b_to_a.next_wait(b), b.socket(), B_READABLE, a.socket(), A_WRITABLE);
            // Parks until some watched readiness fires (not at all if one
            // has, or if nothing is watched). The wait is awaited here, not
            // in a helper coroutine: an idle connection holds no extra frame.
            if (watches->fired == 0 && watches->watching != 0) {
                watches->fired_wakeup.reset();
                co_await watches->fired_wakeup.wait();
            }
        }
        const unsigned fired = std::exchange(watches->fired, 0u);
        if (fired & A_READABLE) a_to_b.leg.readable = true;
        if (fired & B_WRITABLE) a_to_b.leg.writable = true;
        if (fired & B_READABLE) b_to_a.leg.readable = true;
        if (fired & A_WRITABLE) b_to_a.leg.writable = true;
    }
    if (watches->watching != 0) {
        // Waits still registered (after a failure) hold only the watches,
        // never this frame; cancelling them lets the watches go at once.
        std::error_code ignored;
        a.socket().cancel(ignored);
        b.socket().cancel(ignored);
    }
    // The legs give their buffers back, and their pipes back or closed, as
    // the frame ends.
    co_return failure;
}

}  // namespace detail

// Copies both ways until both directions have ended, each direction holding
// at most `buffer_bytes` in flight. When one side's stream ends, the other
// side's writing side is shut down and the opposite direction goes on. The
// first read, write or shutdown failure on either side ends the whole pump at
// once and is returned; a clean end of both returns no error. With an idle
// watch, moving bytes stamps it, and once the watch has expired the pump
// ends with `timed_out`.
template <PumpStream A, PumpStream B>
asio::awaitable<std::error_code> pump(A& a, B& b, std::size_t buffer_bytes, IdleWatch* idle = nullptr) {
    return detail::drive<detail::CopyDirection>(a, b, buffer_bytes, 0, idle);
}

// pump() for raw forwarding between two plain TCP sockets, with the same
// half-close order, errors and byte counts. With `settings.splice` each
// direction moves its bytes socket -> pipe -> socket in the kernel; a
// direction that cannot splice (no pipe to be had, or a socket the kernel
// will not splice) copies instead.
asio::awaitable<std::error_code> relay(CountingStream<TcpStream>& a, TcpStream& b, PumpSettings settings,
                                       IdleWatch* idle = nullptr);

}  // namespace vellumgate
