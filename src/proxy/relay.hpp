// A pump driven by readiness callbacks on its loop.
//
// The relay owns its two ends and turns their PumpCore whenever a readiness
// it waits for fires; between turns it holds no coroutine frame, only two
// readiness waits, each of which holds the relay. An idle connection then
// costs its objects and those waits, and nothing of the code path that set
// it up.
#pragma once

#include <asio/post.hpp>

#include <cstddef>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "proxy/pump.hpp"

namespace vellumgate {

// What a relay pumps between, built in place in the relay:
//   A& a(), B& b()         the two streams (PumpStream, with socket());
//   IdleWatch* idle()      the idle watch, or nullptr for none;
//   void end(error_code)   the pump has ended: the failure, if any. Called
//                          once, on the loop; the relay ends after it.
template <class Direction, class Ends>
class Relay : public std::enable_shared_from_this<Relay<Direction, Ends>> {
public:
    template <class... Args>
    Relay(std::size_t buffer_bytes, std::size_t pipe_bytes, Args&&... ends)
        : ends_(std::forward<Args>(ends)...), core_(ends_.a(), ends_.b(), buffer_bytes, pipe_bytes, ends_.idle()) {}

    // Turns until the pump must wait for readiness, give the loop a turn, or
    // stop. Runs on the loop of the two sockets only.
    void run() {
        for (;;) {
            core_.fired(std::exchange(fired_, 0u));
            const auto next = core_.turn();
            if (next == Core::Next::Done) return end();
            if (next == Core::Next::Yield) {
                // A stream that never runs dry must let the loop's other
                // connections run.
                asio::post(ends_.a().socket().get_executor(), [self = this->shared_from_this()] { self->run(); });
                return;
            }
            watch(core_.wanted());
            if (fired_ == 0 && watching_ != 0) {
                parked_ = true;
                return;
            }
        }
    }

private:
    using Core = detail::PumpCore<Direction, std::remove_reference_t<decltype(std::declval<Ends&>().a())>,
                                  std::remove_reference_t<decltype(std::declval<Ends&>().b())>>;

    // Starts the waits in `wanted` not registered yet. Each holds the relay
    // until it completes.
    void watch(unsigned wanted) {
        for (const detail::Readiness what : {detail::A_READABLE, detail::A_WRITABLE, detail::B_READABLE,
                                             detail::B_WRITABLE}) {
            if (!(wanted & what) || (watching_ & what)) continue;
            watching_ |= what;
            detail::socket_for(what, ends_.a().socket(), ends_.b().socket())
                .async_wait(detail::wait_type_for(what),
                            [self = this->shared_from_this(), what](std::error_code) { self->ready(what); });
        }
    }

    // A wait completed. A failed or cancelled wait also counts as ready: the
    // next read or write reports the socket's state.
    void ready(detail::Readiness what) {
        watching_ &= ~static_cast<unsigned>(what);
        fired_ |= what;
        if (std::exchange(parked_, false)) run();
    }

    void end() {
        if (watching_ != 0) {
            // The waits still registered (after a failure) end at once, and
            // with them the last holders of this relay.
            std::error_code ignored;
            ends_.a().socket().cancel(ignored);
            ends_.b().socket().cancel(ignored);
        }
        ends_.end(core_.failure());
    }

    Ends ends_;
    Core core_;
    unsigned watching_ = 0;  // registered waits (Readiness bits)
    unsigned fired_ = 0;     // waits completed since the last turn
    bool parked_ = false;    // waiting for a wait to complete
};

// Starts a relay over ends built from `ends` and returns at once; the relay
// lives until its pump has ended. Call it on the loop of the two sockets.
template <class Direction, class Ends, class... Args>
void start_relay(std::size_t buffer_bytes, std::size_t pipe_bytes, Args&&... ends) {
    std::make_shared<Relay<Direction, Ends>>(buffer_bytes, pipe_bytes, std::forward<Args>(ends)...)->run();
}

}  // namespace vellumgate
