// One direction of a pump: the loop that moves bytes from one stream to the
// other, whatever carries them.
//
// A leg reads a chunk into its carrier and writes it out, over and over,
// until it must wait for readiness, has spent its chunk budget, or its source
// has ended and it has shut the sink's write side. How a chunk travels is the
// loop's parameter, a carrier:
//   BufferCarrier  a buffer lent by the worker's pool; each byte is copied
//                  once (from the kernel into the buffer, written from it).
//   PipeCarrier    a pipe lent by the worker's pool; bytes go socket -> pipe
//                  -> socket inside the kernel (splice(2)).
// Either holds its loan only while bytes are in it, so an idle leg holds
// neither, and neither allocates per chunk.
#pragma once

#include <asio/error.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "common/stream.hpp"
#include "proxy/buffer_pool.hpp"
#include "proxy/pipe_pool.hpp"

namespace vellumgate::detail {

// A leg's progress and what it knows of its two sockets, whatever carries
// its bytes.
struct Leg {
    enum class Phase : std::uint8_t { Moving, ShuttingDown, Done };
    Phase phase = Phase::Moving;
    bool readable = true;   // read before waiting: the source may have bytes
    bool writable = true;   // write before waiting
    bool more = false;      // the last read filled the carrier
    bool yielded = false;   // stopped after its chunk budget, not for lack of bytes
    bool moved = false;     // bytes were read or written since the pump last looked
};

inline constexpr unsigned MAX_CHUNKS_PER_TURN = 16;

inline bool would_block(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// How a leg moves its bytes: holds at most one chunk at a time.
//   pending()         bytes read and not yet written
//   capacity()        the most bytes one read takes
//   take()            borrows what a read needs; false: this carrier cannot
//                     serve this leg (refused() is true from then on)
//   read(from)        one read into the carrier, results as read_some
//   write(to, more)   writes some pending bytes, results as write_some;
//                     forgets those written and gives the loan back once
//                     none is left
//   give_back()       returns the loan of an empty carrier
//   drop()            lets go of the loan after a failure, bytes and all
//   refuse(ec)        true when the read's failure `ec` means this carrier
//                     cannot work with the streams (refused() from then on),
//                     not that the stream failed
//   SHORT_READ_DRAINS a read shorter than capacity() means the source has
//                     nothing more for now
template <class C>
concept Carrier = requires(C& c, const C& cc, const std::error_code& ec) {
    { cc.pending() } -> std::same_as<std::size_t>;
    { cc.capacity() } -> std::same_as<std::size_t>;
    { c.take() } -> std::same_as<bool>;
    { c.give_back() };
    { c.drop() };
    { c.refuse(ec) } -> std::same_as<bool>;
    { C::SHORT_READ_DRAINS } -> std::convertible_to<bool>;
};

class BufferCarrier {
public:
    static constexpr bool SHORT_READ_DRAINS = true;

    explicit BufferCarrier(std::size_t size) : buffer_(size) {}

    std::size_t pending() const { return end_ - begin_; }
    std::size_t capacity() const { return buffer_.size(); }
    bool take() {
        buffer_.acquire();
        return true;
    }
    template <PumpStream From>
    IoResult read(From& from) {
        IoResult r = from.read_some(buffer_.span());
        if (r.n > 0) end_ = static_cast<std::uint32_t>(r.n);
        return r;
    }
    template <PumpStream To>
    IoResult write(To& to, bool more) {
        const auto bytes = buffer_.span().subspan(begin_, end_ - begin_);
        IoResult w;
        if constexpr (CorkingStream<To>) {
            w = to.write_some(bytes, more);
        } else {
            w = to.write_some(bytes);
        }
        if (!w.ec && w.n > 0) {
            begin_ = static_cast<std::uint32_t>(begin_ + w.n);
            if (begin_ == end_) drop();
        }
        return w;
    }
    void give_back() { buffer_.release(); }
    void drop() {
        buffer_.release();
        begin_ = end_ = 0;
    }
    bool refuse(const std::error_code&) { return false; }

private:
    BufferLease buffer_;
    std::uint32_t begin_ = 0, end_ = 0;  // unsent bytes [begin_, end_)
};

class PipeCarrier {
public:
    // A pipe holds a limited number of segments: a short splice need not
    // mean the socket is drained, so the leg reads again until it says so.
    static constexpr bool SHORT_READ_DRAINS = false;

    explicit PipeCarrier(std::size_t capacity) : capacity_(capacity) {}

    std::size_t pending() const { return in_pipe_; }
    std::size_t capacity() const { return capacity_; }
    bool refused() const { return refused_; }
    bool take() {
        if (pipe_.acquire(capacity_)) refused_ = true;
        return !refused_;
    }
    template <SplicingStream From>
    IoResult read(From& from) {
        IoResult r = from.splice_in(pipe_.write_fd(), capacity_);
        if (r.n > 0) in_pipe_ = r.n;
        return r;
    }
    template <SplicingStream To>
    IoResult write(To& to, bool more) {
        IoResult w = to.splice_out(pipe_.read_fd(), in_pipe_, more);
        if (!w.ec && w.n > 0) {
            in_pipe_ -= w.n;
            if (in_pipe_ == 0) pipe_.release();
        }
        return w;
    }
    // A failed splice moved nothing, so the pipe is still empty and can
    // serve another transfer.
    void give_back() { pipe_.release(); }
    // The pipe may still hold bytes: it is closed, never reused.
    void drop() {
        pipe_.discard();
        in_pipe_ = 0;
    }
    // The kernel cannot splice this socket: the leg copies instead. Only a
    // read can say so, and only with the pipe empty.
    bool refuse(const std::error_code& ec) {
        refused_ = splice_refused(ec);
        return refused_;
    }

private:
    PipeLease pipe_;
    std::size_t in_pipe_ = 0;  // bytes spliced in and not yet out
    std::size_t capacity_;
    bool refused_ = false;
};

// The last step of a leg whose source has ended and whose bytes are all
// written: shut the destination's write side (once it is writable). A leg
// already done has nothing left to do.
template <PumpStream To>
std::error_code finish_shutdown(Leg& leg, To& to) {
    if (leg.phase == Leg::Phase::Done || !leg.writable) return {};
    std::error_code ec = to.shutdown_write();
    if (would_block(ec)) {
        leg.writable = false;
        return {};
    }
    leg.phase = Leg::Phase::Done;
    // The destination's peer has already reset the connection, after every
    // byte of this leg was written: there is no writing side left to shut,
    // and nothing was lost (curl, for one, resets once it has its answer).
    if (errno_of(ec) == ENOTCONN) return {};
    return ec;
}

// The leg loop: moves bytes `from` -> `to` through `carrier` until the leg
// has to wait, its chunk budget is spent, it is done, or the carrier refuses
// to serve (its owner then goes on with another). Returns a failure, if any.
template <Carrier C, PumpStream From, PumpStream To>
std::error_code advance(Leg& leg, C& carrier, From& from, To& to) {
    leg.yielded = false;
    for (unsigned chunk = 0; chunk < MAX_CHUNKS_PER_TURN; ++chunk) {
        if (carrier.pending() > 0) {
            if (!leg.writable) return {};
            IoResult w = carrier.write(to, leg.more);
            if (would_block(w.ec)) {
                leg.writable = false;
                return {};
            }
            if (w.ec || w.n == 0) {
                carrier.drop();
                return w.ec ? w.ec : write_zero_error();
            }
            leg.moved = true;
            continue;
        }
        if (leg.phase != Leg::Phase::Moving) return finish_shutdown(leg, to);
        if (!leg.readable && !from.buffered()) {
            if constexpr (CorkingStream<To>) {
                // Nothing more to add for now: send what was held back.
                return to.push();
            }
            return {};
        }
        if (!carrier.take()) return {};
        IoResult r = carrier.read(from);
        if (r.n > 0) {
            leg.moved = true;
            leg.more = r.n == carrier.capacity();
            if constexpr (C::SHORT_READ_DRAINS) leg.readable = leg.more;
            continue;
        }
        carrier.give_back();
        if (would_block(r.ec)) {
            leg.readable = false;
            continue;  // pushes what is held back, then waits
        }
        if (r.ec == asio::error::eof) {
            leg.phase = Leg::Phase::ShuttingDown;
            continue;
        }
        if (carrier.refuse(r.ec)) return {};
        return r.ec ? r.ec : std::make_error_code(std::errc::io_error);
    }
    leg.yielded = true;
    return {};
}

// What a leg waits for before its next turn.
enum class Wait : std::uint8_t { Nothing, SourceReadable, SinkWritable };

template <PumpStream From>
Wait next_wait(const Leg& leg, std::size_t pending, From& from) {
    if (leg.phase == Leg::Phase::Done) return Wait::Nothing;
    const bool must_write = pending > 0 || leg.phase == Leg::Phase::ShuttingDown;
    if (must_write) return leg.writable ? Wait::Nothing : Wait::SinkWritable;
    return !leg.readable && !from.buffered() ? Wait::SourceReadable : Wait::Nothing;
}

// A direction that copies: pump() over any two streams.
class CopyDirection {
public:
    // A copy has no pipe: `pipe_bytes` is not used.
    CopyDirection(std::size_t buffer_bytes, std::size_t /*pipe_bytes*/) : buffer_(buffer_bytes) {}

    Leg leg;

    template <PumpStream From, PumpStream To>
    std::error_code advance(From& from, To& to) {
        return detail::advance(leg, buffer_, from, to);
    }
    template <PumpStream From>
    Wait next_wait(From& from) const {
        return detail::next_wait(leg, buffer_.pending(), from);
    }

private:
    BufferCarrier buffer_;
};

// A direction of relay(): splices while the kernel lets it, and copies for
// good once no pipe can be had or the kernel refuses to splice the socket.
// Either happens only with the pipe empty, so no byte is left behind.
class SpliceDirection {
public:
    // The pipe's size is its own; the copy it falls back to uses the
    // buffer size.
    SpliceDirection(std::size_t buffer_bytes, std::size_t pipe_bytes) : pipe_(pipe_bytes), buffer_(buffer_bytes) {}

    Leg leg;

    template <SplicingStream From, SplicingStream To>
    std::error_code advance(From& from, To& to) {
        if (!pipe_.refused()) {
            std::error_code failure = detail::advance(leg, pipe_, from, to);
            if (!pipe_.refused()) return failure;
        }
        return detail::advance(leg, buffer_, from, to);
    }
    template <PumpStream From>
    Wait next_wait(From& from) const {
        return detail::next_wait(leg, pipe_.refused() ? buffer_.pending() : pipe_.pending(), from);
    }

private:
    PipeCarrier pipe_;
    BufferCarrier buffer_;
};

}  // namespace vellumgate::detail
