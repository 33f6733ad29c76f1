// The byte pump shared by raw forwarding and the terminate path, the stream
// interface it drives, its plain-TCP implementation and CountingStream.
//
// Memory: an idle pumped connection holds no copy buffer. Each direction
// waits for readiness first and only then borrows an 8192-byte buffer from
// its worker thread's pool, reads into it, writes it on and gives it back.
// No allocation per chunk; each byte is copied once per direction (from the
// kernel into the lent buffer, written from there).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <tuple>

#include "common/wakeup.hpp"
#include "metrics/registry.hpp"

namespace vellumgate {

// Bytes per read of the pump, per direction.
inline constexpr std::size_t COPY_BUFFER_SIZE = 8192;

// Outcome of one read or write: `n` bytes moved, and an error or none. A
// write that fails part-way reports the bytes it did move.
struct IoResult {
    std::error_code ec;
    std::size_t n = 0;
};

// What wait_readable yields: the error of the wait, if any. A one-element
// tuple because that is what Asio's own waits produce with as_tuple, so a
// stream can return the socket's wait directly, without a coroutine frame.
// A plain std::error_code is accepted too.
using WaitResult = std::tuple<std::error_code>;

// A byte stream the pump can drive. All operations run on the stream's own
// loop (the connection's worker); the pump never calls two reads or two
// writes at once, but a read and a write may be pending together.
//
//   wait_readable()  completes when read_some would make progress (bytes,
//                    end of stream or an error). It must not complete
//                    again and again while read_some keeps returning
//                    would_block, or the pump spins. A TLS stream completes
//                    at once while it holds decrypted bytes.
//   read_some(buf)   reads what is there now into `buf`, without waiting on
//                    the peer: n > 0 bytes; ec == asio::error::eof at the
//                    end of the stream; ec == asio::error::would_block when
//                    nothing is ready yet (the pump goes back to waiting and
//                    returns its buffer); any other ec is a failure.
//   write_all(buf)   writes every byte of `buf`, waiting as needed; n is
//                    the count actually written, also on failure. A write
//                    that accepts 0 bytes fails with write_zero_error().
//   shutdown_write() ends the sending side after everything written so far
//                    (TLS: close_notify, then the TCP write side).
//   cancel()         makes pending waits and writes complete at once with
//                    asio::error::operation_aborted.
//
// A stream may also offer write batching (see Corking): the pump then says
// with each write whether more bytes are likely to follow at once.
template <class S>
concept PumpStream = requires(S& s, std::span<std::uint8_t> into, std::span<const std::uint8_t> from) {
    requires std::same_as<decltype(s.wait_readable()), asio::awaitable<WaitResult>> ||
                 std::same_as<decltype(s.wait_readable()), asio::awaitable<std::error_code>>;
    { s.read_some(into) } -> std::same_as<asio::awaitable<IoResult>>;
    { s.write_all(from) } -> std::same_as<asio::awaitable<IoResult>>;
    { s.shutdown_write() } -> std::same_as<asio::awaitable<std::error_code>>;
    { s.cancel() } -> std::same_as<void>;
};

// Corking: write_all(buf, more) with `more` true lets the stream hold back a
// partial segment in the kernel, because the pump expects the next chunk
// right away; push() sends whatever is held back. The pump pushes before it
// waits for its source, so a held-back tail never waits on the peer.
template <class S>
concept CorkingStream = requires(S& s, std::span<const std::uint8_t> from) {
    { s.write_all(from, true) } -> std::same_as<asio::awaitable<IoResult>>;
    { s.push() } -> std::same_as<std::error_code>;
};

// "failed to write whole buffer": a write that the peer accepted 0 bytes of.
std::error_code write_zero_error();

// A plain TCP stream over a borrowed socket (it must outlive the stream).
// Switches the socket to non-blocking mode so that read_some never waits.
class TcpStream {
public:
    explicit TcpStream(asio::ip::tcp::socket& socket);
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    asio::ip::tcp::socket& socket() { return socket_; }

    asio::awaitable<WaitResult> wait_readable();
    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> into);
    // With `more`, a tail shorter than a full segment may stay in the
    // kernel (MSG_MORE) until the next write or push(). Coalescing the
    // pump's 8 KiB chunks this way saves the receiver a wake-up per chunk,
    // which on loopback the sender pays for.
    asio::awaitable<IoResult> write_all(std::span<const std::uint8_t> from, bool more = false);
    std::error_code push();
    asio::awaitable<std::error_code> shutdown_write();
    void cancel();

private:
    asio::ip::tcp::socket& socket_;
    bool corked_ = false;  // the last write may have left bytes held back
};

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

    auto wait_readable() { return inner_.wait_readable(); }
    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> into) {
        IoResult r = co_await inner_.read_some(into);
        if (r.n > 0) add(route_ ? route_->bytes_in : global_metrics().default_bytes_in, r.n);
        co_return r;
    }
    asio::awaitable<IoResult> write_all(std::span<const std::uint8_t> from) {
        IoResult r = co_await inner_.write_all(from);
        if (r.n > 0) add(route_ ? route_->bytes_out : global_metrics().default_bytes_out, r.n);
        co_return r;
    }
    asio::awaitable<IoResult> write_all(std::span<const std::uint8_t> from, bool more)
        requires CorkingStream<S>
    {
        IoResult r = co_await inner_.write_all(from, more);
        if (r.n > 0) add(route_ ? route_->bytes_out : global_metrics().default_bytes_out, r.n);
        co_return r;
    }
    std::error_code push()
        requires CorkingStream<S>
    {
        return inner_.push();
    }
    asio::awaitable<std::error_code> shutdown_write() { return inner_.shutdown_write(); }
    void cancel() { inner_.cancel(); }

private:
    S& inner_;
    std::shared_ptr<RouteMetrics> route_;
};

// A COPY_BUFFER_SIZE buffer lent by the current thread's pool for as long as
// the lease lives. Must be given back on the thread that took it, which holds
// for a coroutine that stays on one worker loop.
class BufferLease {
public:
    BufferLease();
    ~BufferLease();
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;

    std::span<std::uint8_t> span() { return {data_, COPY_BUFFER_SIZE}; }

private:
    std::uint8_t* data_;
};

namespace detail {

inline constexpr unsigned MAX_CHUNKS_WITHOUT_YIELD = 16;

// Resumes the calling coroutine from its loop's queue.
asio::awaitable<void> yield();

struct PumpState {
    std::error_code error;  // the first failure, if any
};

// Copies `from` to `to` until `from` ends, then shuts down `to`'s writing
// side. On a failure records it and cancels both streams so the other
// direction ends at once too.
template <PumpStream A, PumpStream B>
void fail(PumpState& state, std::error_code ec, A& a, B& b) {
    if (state.error) return;
    state.error = ec;
    a.cancel();
    b.cancel();
}

// Copies `from` to `to` until `from` ends, then shuts down `to`'s writing
// side. On a failure records it and cancels both streams so the other
// direction ends at once too. Every local here stays in the frame of an idle
// connection, so there are few.
template <PumpStream From, PumpStream To, PumpStream A, PumpStream B>
asio::awaitable<void> transfer(From& from, To& to, A& a, B& b, PumpState& state) {
    // Reads are tried first and only an empty socket costs a wait, so a busy
    // stream moves chunk after chunk without touching the reactor; the
    // buffer is held only while a read or write is in progress.
    bool may_be_ready = true;
    unsigned unyielded = 0;
    while (!state.error) {
        if (!may_be_ready) {
            unyielded = 0;
            std::error_code ec;
            if constexpr (CorkingStream<To>) {
                // Nothing more to add for now: send what was held back.
                ec = to.push();
                if (ec) {
                    fail(state, ec, a, b);
                    break;
                }
            }
            if constexpr (std::same_as<decltype(from.wait_readable()), asio::awaitable<WaitResult>>) {
                ec = std::get<0>(co_await from.wait_readable());
            } else {
                ec = co_await from.wait_readable();
            }
            if (ec) fail(state, ec, a, b);
            if (state.error) break;
        } else if (++unyielded == MAX_CHUNKS_WITHOUT_YIELD) {
            // A stream that never runs dry must still let the loop's other
            // connections run.
            unyielded = 0;
            co_await yield();
            if (state.error) break;
        }
        BufferLease buffer;
        IoResult r = co_await from.read_some(buffer.span());
        if (state.error) break;
        if (r.ec == asio::error::would_block || r.ec == asio::error::try_again) {
            may_be_ready = false;
            continue;
        }
        if (r.ec == asio::error::eof) {
            std::error_code sec = co_await to.shutdown_write();
            if (sec) fail(state, sec, a, b);
            break;
        }
        if (r.ec) {
            fail(state, r.ec, a, b);
            break;
        }
        // A short read means the socket is drained for now.
        may_be_ready = r.n == COPY_BUFFER_SIZE;
        if constexpr (CorkingStream<To>) {
            r = co_await to.write_all(buffer.span().first(r.n), may_be_ready);
        } else {
            r = co_await to.write_all(buffer.span().first(r.n));
        }
        if (r.ec) {
            fail(state, r.ec, a, b);
            break;
        }
    }
}

// Where the direction spawned by pump() reports its end. The pump waits
// here only after its own direction has ended, so an idle connection holds
// nothing for the join but this.
class Join {
public:
    // Starts `task` as a coroutine of its own on `executor`.
    void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);
    // Completes once the spawned task has ended.
    asio::awaitable<void> wait() { return ended_.wait(); }

private:
    Wakeup ended_;
};

}  // namespace detail

// Copies both ways until both directions have ended. When one side's stream
// ends, the other side's writing side is shut down and the opposite direction
// goes on. The first read, write or shutdown failure on either side ends the
// whole pump at once and is returned; a clean end of both returns no error.
//
// The direction from `b` to `a` runs as a coroutine of its own, the other
// inline; an idle pumped connection holds just these two, each waiting for
// its socket, and no buffer.
template <PumpStream A, PumpStream B>
asio::awaitable<std::error_code> pump(A& a, B& b) {
    detail::PumpState state;
    detail::Join reverse;
    reverse.spawn(co_await asio::this_coro::executor, detail::transfer(b, a, a, b, state));
    co_await detail::transfer(a, b, a, b, state);
    co_await reverse.wait();
    co_return state.error;
}

}  // namespace vellumgate
