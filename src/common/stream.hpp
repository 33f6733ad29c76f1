// The byte-stream contract that the pump drives and that the plain TCP and
// the TLS streams implement. Every call returns at once: a caller that must
// wait waits for readiness on socket() itself.
#pragma once

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace vellumgate {

// Outcome of one read or write: `n` bytes moved, and an error or none.
struct IoResult {
    std::error_code ec;
    std::size_t n = 0;
};

// The errno value an error code carries, or 0 when it carries none. Asio
// reports socket errors in its own system category, which compares equal to
// no std::errc condition; this reads the number from any of the three
// categories that hold errno values.
inline int errno_of(const std::error_code& ec) {
    const std::error_category& category = ec.category();
    const bool holds_errno = category == asio::error::get_system_category() ||
                             category == std::system_category() || category == std::generic_category();
    return holds_errno ? ec.value() : 0;
}

// A splice the kernel does not do for this kind of socket: no failure, the
// bytes are copied instead.
inline bool splice_refused(const std::error_code& ec) {
    const int err = errno_of(ec);
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// A byte stream the pump can drive. Every call returns at once; the pump
// waits for readiness on socket() itself.
//
//   buffered()        true while read_some can return bytes without the
//                     socket being readable (decrypted TLS bytes, replayed
//                     ClientHello bytes).
//   read_some(buf)    n > 0 bytes; ec == asio::error::eof at the end of the
//                     stream; ec == asio::error::would_block when nothing is
//                     there yet; any other ec is a failure.
//   write_some(buf)   writes a prefix of `buf`: n > 0, or would_block when
//                     the socket has no room (call again with the same
//                     bytes once it is writable), or a failure.
//   shutdown_write()  ends the sending side after everything written so far
//                     (TLS: close_notify, then the TCP write side);
//                     would_block means "call again once writable".
//   socket()          the socket whose readiness the pump waits for.
template <class S>
concept PumpStream = requires(S& s, std::span<std::uint8_t> into, std::span<const std::uint8_t> from) {
    { s.buffered() } -> std::same_as<bool>;
    { s.read_some(into) } -> std::same_as<IoResult>;
    { s.write_some(from) } -> std::same_as<IoResult>;
    { s.shutdown_write() } -> std::same_as<std::error_code>;
    { s.socket() } -> std::same_as<asio::ip::tcp::socket&>;
};

// Corking: write_some(buf, more) with `more` true lets the stream hold back a
// partial segment in the kernel, because the pump expects the next chunk
// right away; push() sends whatever is held back. The pump pushes before it
// waits for its source, so a held-back tail never waits on the peer.
template <class S>
concept CorkingStream = requires(S& s, std::span<const std::uint8_t> from) {
    { s.write_some(from, true) } -> std::same_as<IoResult>;
    { s.push() } -> std::same_as<std::error_code>;
};

// Splicing: moving bytes between the stream's socket and a pipe without
// passing through user space. splice_in(pipe, n) moves up to n bytes from
// the socket into the pipe (results as read_some); splice_out(pipe, n, more)
// moves up to n bytes from the pipe to the socket (results as write_some,
// `more` as for a corked write).
template <class S>
concept SplicingStream = requires(S& s, int fd, std::size_t n) {
    { s.splice_in(fd, n) } -> std::same_as<IoResult>;
    { s.splice_out(fd, n, true) } -> std::same_as<IoResult>;
};

// "failed to write whole buffer": a write that the peer accepted 0 bytes of.
std::error_code write_zero_error();

}  // namespace vellumgate
