// A pump stream that counts the bytes moving through the stream it wraps.
#pragma once

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <span>
#include <system_error>

#include "common/stream.hpp"
#include "metrics/registry.hpp"

namespace vellumgate {

// Wraps the client side of a pump: bytes read (from the client) are added to
// `bytes_in` and to the connection's `tally_in`, bytes written (to the client)
// to `bytes_out` and `tally_out`. Its creator picks the counters (the
// connection's route's) and keeps them and the tallies alive for as long as
// the stream lives; the wrapped stream is borrowed too. Meets every
// part of the stream contract that the wrapped stream meets.
template <PumpStream S>
class CountingStream {
public:
    CountingStream(S& inner, Counter& bytes_in, Counter& bytes_out, std::uint64_t& tally_in, std::uint64_t& tally_out)
        : inner_(inner), in_{bytes_in, tally_in}, out_{bytes_out, tally_out} {}

    S& inner() { return inner_; }
    // A read, write or shutdown of the wrapped stream has failed (an end of
    // stream and a would-block are no failure): the pump's error, if it
    // ended with one, is this side's.
    bool failed() const { return failed_; }

    bool buffered() { return inner_.buffered(); }
    IoResult read_some(std::span<std::uint8_t> into) { return counted(in_, inner_.read_some(into)); }
    IoResult write_some(std::span<const std::uint8_t> from) { return counted(out_, inner_.write_some(from)); }
    IoResult write_some(std::span<const std::uint8_t> from, bool more)
        requires CorkingStream<S>
    {
        return counted(out_, inner_.write_some(from, more));
    }
    std::error_code push()
        requires CorkingStream<S>
    {
        return noted(inner_.push());
    }
    std::error_code shutdown_write() { return noted(inner_.shutdown_write()); }
    asio::ip::tcp::socket& socket() { return inner_.socket(); }

    IoResult splice_in(int pipe_write, std::size_t n)
        requires SplicingStream<S>
    {
        IoResult r = inner_.splice_in(pipe_write, n);
        // A socket the kernel will not splice is no failure: the pump
        // copies instead.
        if (splice_refused(r.ec)) return r;
        return counted(in_, r);
    }
    IoResult splice_out(int pipe_read, std::size_t n, bool more)
        requires SplicingStream<S>
    {
        return counted(out_, inner_.splice_out(pipe_read, n, more));
    }

private:
    // One direction: the route's counter and the connection's own tally.
    struct Tally {
        Counter& counter;
        std::uint64_t& connection;
    };
    IoResult counted(Tally& t, IoResult r) {
        if (r.n > 0) {
            add(t.counter, r.n);
            t.connection += r.n;
        }
        noted(r.ec);
        return r;
    }
    std::error_code noted(std::error_code ec) {
        if (ec && ec != asio::error::eof && ec != asio::error::would_block && ec != asio::error::try_again)
            failed_ = true;
        return ec;
    }

    S& inner_;
    Tally in_;
    Tally out_;
    bool failed_ = false;
};

}  // namespace vellumgate
