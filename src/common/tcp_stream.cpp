/*
 * Moves bytes over a borrowed non-blocking socket, either through user buffers or by splicing to
 * and from a pipe, and reports each outcome as an IoResult. Corked writes and splices record in
 * corked_ that a tail may be held back, and push() uses that flag to flush only when needed.
 * write_all is the one call that waits: it loops over write_some and suspends until the socket is
 * writable.
 */
#include "common/tcp_stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio.hpp>

#include "common/io.hpp"

namespace vellumgate {

TcpStream::TcpStream(asio::ip::tcp::socket& socket) : socket_(socket) {
    std::error_code ignored;
    // The splice calls rely on this too, since SPLICE_F_NONBLOCK by itself is about the pipe end,
    // not the socket.
    if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

IoResult TcpStream::read_some(std::span<std::uint8_t> into) {
    std::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
    return IoResult{ec, n};
}

IoResult TcpStream::write_some(std::span<const std::uint8_t> from, bool more) {
    std::error_code ec;
    std::size_t n = socket_.send(asio::buffer(from.data(), from.size()), more ? MSG_MORE : 0, ec);
    // A write without MSG_MORE sends everything held back before it too.
    if (!ec) corked_ = more;
    return IoResult{ec, n};
}

namespace {

IoResult splice_result(ssize_t n) {
    if (n >= 0) return IoResult{{}, static_cast<std::size_t>(n)};
    const int err = errno;
    // Either end can cause EAGAIN: in splice_in, an empty socket or a full pipe.
    if (err == EAGAIN) return IoResult{asio::error::would_block, 0};
    return IoResult{std::error_code(err, asio::error::get_system_category()), 0};
}

}  // namespace

IoResult TcpStream::splice_in(int pipe_write, std::size_t n) {
    ssize_t moved;
    do {
        moved = ::splice(socket_.native_handle(), nullptr, pipe_write, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (moved < 0 && errno == EINTR);
    // Zero bytes from a socket means the peer ended its side; splice_result would report it as a
    // successful move.
    if (moved == 0) return IoResult{asio::error::eof, 0};
    return splice_result(moved);
}

IoResult TcpStream::splice_out(int pipe_read, std::size_t n, bool more) {
    const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0u);
    ssize_t moved;
    do {
        moved = ::splice(pipe_read, nullptr, socket_.native_handle(), nullptr, n, flags);
    } while (moved < 0 && errno == EINTR);
    IoResult r = splice_result(moved);
    if (!r.ec) corked_ = more;
    return r;
}

std::error_code TcpStream::push() {
    if (!corked_) return {};
    corked_ = false;
    // Setting TCP_NODELAY (again) sends any held-back partial segment now.
    std::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    return ec;
}

std::error_code TcpStream::shutdown_write() {
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    return ec;
}

asio::awaitable<IoResult> TcpStream::write_all(std::span<const std::uint8_t> from) {
    std::size_t done = 0;
    while (done < from.size()) {
        IoResult r = write_some(from.subspan(done));
        if (r.ec == asio::error::would_block || r.ec == asio::error::try_again) {
            auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, use_nothrow);
            if (ec) co_return IoResult{ec, done};
            continue;
        }
        if (r.ec) co_return IoResult{r.ec, done};
        // Without this check, a write that keeps taking 0 bytes would loop forever.
        if (r.n == 0) co_return IoResult{write_zero_error(), done};
        done += r.n;
    }
    co_return IoResult{{}, done};
}

}  // namespace vellumgate
