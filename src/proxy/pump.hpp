// The byte pump shared by raw forwarding and the terminate path.
//
// A pump moves both directions of a connection. Each direction is a leg
// (proxy/pump_leg.hpp) that moves bytes while the sockets have bytes and
// room; then the pump registers the readiness waits the legs need next and
// parks until one of them fires. A parked pump holds two readiness waits and
// neither a copy buffer nor a pipe: a leg borrows one of
// PumpSettings::buffer_bytes (or a pipe) from its worker thread's pool only
// while bytes are moving through it.
//
// A relay (proxy/relay.hpp) drives the turns from readiness callbacks, over
// any two streams meeting the stream contract (common/stream.hpp): copying
// through a buffer, or, between two plain sockets, splicing socket -> pipe
// -> socket inside the kernel so that the bytes never reach user space.
//
// When one side's stream ends, the other side's writing side is shut down
// and the opposite direction goes on. The first read, write or shutdown
// failure on either side ends the whole pump at once; a clean end of both
// is no failure.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <system_error>
#include <utility>

#include "common/stream.hpp"
#include "common/tcp_stream.hpp"
#include "proxy/counting_stream.hpp"
#include "proxy/idle.hpp"
#include "proxy/pump_leg.hpp"
#include "proxy/pump_settings.hpp"

namespace vellumgate {

namespace detail {

// Readiness a pump waits for: the read and write side of its two sockets.
enum Readiness : unsigned { A_READABLE = 1, A_WRITABLE = 2, B_READABLE = 4, B_WRITABLE = 8 };

// One turn of a pump after another: moves both directions while the
// sockets have bytes and room, and says what the pump waits for next.
template <class Direction, PumpStream A, PumpStream B>
class PumpCore {
public:
    // What the pump does after a turn.
    enum class Next : std::uint8_t {
        Wait,   // park until a readiness in wanted() fires
        Yield,  // let the loop's other connections run, then turn again
        Done,   // both directions ended, or one failed (failure())
    };

    // With an idle watch, moving bytes stamps it, and an expired watch ends
    // the pump with `timed_out`.
    PumpCore(A& a, B& b, std::size_t buffer_bytes, std::size_t pipe_bytes, IdleWatch* idle)
        : a_(a), b_(b), a_to_b_(buffer_bytes, pipe_bytes), b_to_a_(buffer_bytes, pipe_bytes), idle_(idle) {}

    Next turn() {
        failure_ = a_to_b_.advance(a_, b_);
        if (!failure_) failure_ = b_to_a_.advance(b_, a_);
        if (failure_) return Next::Done;
        if (idle_) {
            if (idle_->expired()) {
                failure_ = std::make_error_code(std::errc::timed_out);
                return Next::Done;
            }
            if (a_to_b_.leg.moved || b_to_a_.leg.moved) idle_->touch();
            a_to_b_.leg.moved = b_to_a_.leg.moved = false;
        }
        if (a_to_b_.leg.phase == Leg::Phase::Done && b_to_a_.leg.phase == Leg::Phase::Done) return Next::Done;
        // A stream that never runs dry must still let the loop's other
        // connections run.
        if (a_to_b_.leg.yielded || b_to_a_.leg.yielded) return Next::Yield;
        return Next::Wait;
    }

    // The readiness (Readiness bits) the directions need before the next
    // turn, after a turn that returned Wait.
    unsigned wanted() const {
        return wanted_by(a_to_b_.next_wait(a_), A_READABLE, B_WRITABLE) |
               wanted_by(b_to_a_.next_wait(b_), B_READABLE, A_WRITABLE);
    }

    // Readiness that fired (Readiness bits) since the last turn.
    void fired(unsigned ready) {
        if (ready & A_READABLE) a_to_b_.leg.readable = true;
        if (ready & B_WRITABLE) a_to_b_.leg.writable = true;
        if (ready & B_READABLE) b_to_a_.leg.readable = true;
        if (ready & A_WRITABLE) b_to_a_.leg.writable = true;
    }

    std::error_code failure() const { return failure_; }
    A& a() { return a_; }
    B& b() { return b_; }

private:
    static unsigned wanted_by(Wait wait, Readiness source_readable, Readiness sink_writable) {
        return wait == Wait::SourceReadable ? source_readable : wait == Wait::SinkWritable ? sink_writable : 0u;
    }

    A& a_;
    B& b_;
    Direction a_to_b_, b_to_a_;
    IdleWatch* idle_;
    std::error_code failure_;
};

// Which socket a readiness bit is on, and whether it is a read wait.
inline asio::ip::tcp::socket& socket_for(Readiness what, asio::ip::tcp::socket& a, asio::ip::tcp::socket& b) {
    return what == A_READABLE || what == A_WRITABLE ? a : b;
}
inline asio::socket_base::wait_type wait_type_for(Readiness what) {
    return what == A_READABLE || what == B_READABLE ? asio::socket_base::wait_read : asio::socket_base::wait_write;
}

}  // namespace detail

}  // namespace vellumgate
