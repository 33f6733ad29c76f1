// A plain TCP stream over a borrowed socket, meeting the stream contract.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <span>
#include <system_error>

#include "common/stream.hpp"

namespace vellumgate {

// A plain TCP stream over a borrowed socket (it must outlive the stream).
// Switches the socket to non-blocking mode so that no call ever waits.
class TcpStream {
public:
    explicit TcpStream(asio::ip::tcp::socket& socket);
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    asio::ip::tcp::socket& socket() { return socket_; }

    bool buffered() const { return false; }
    IoResult read_some(std::span<std::uint8_t> into);
    // With `more`, a tail shorter than a full segment may stay in the
    // kernel (MSG_MORE) until the next write or push(). Coalescing the
    // pump's 8 KiB chunks this way saves the receiver a wake-up per chunk,
    // which on loopback the sender pays for.
    IoResult write_some(std::span<const std::uint8_t> from, bool more = false);
    std::error_code push();
    // Splicing (see SplicingStream): socket -> pipe, and pipe -> socket with
    // `more` as above. Both return at once.
    IoResult splice_in(int pipe_write, std::size_t n);
    IoResult splice_out(int pipe_read, std::size_t n, bool more);
    std::error_code shutdown_write();

    // Writes every byte, waiting for room as needed; n is the count written,
    // also on failure. For one-off writes outside the pump.
    asio::awaitable<IoResult> write_all(std::span<const std::uint8_t> from);

private:
    asio::ip::tcp::socket& socket_;
    bool corked_ = false;  // the last write may have left bytes held back
};

}  // namespace vellumgate
