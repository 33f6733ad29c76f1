// Sockets that are non-blocking and close-on-exec from the system call that
// makes them (accept4, socket with SOCK_NONBLOCK | SOCK_CLOEXEC), adopted by
// Asio without the ioctl it would otherwise issue to switch each socket's
// mode before its first asynchronous operation.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <system_error>

namespace vellumgate {

// Takes `fd`, already non-blocking, into `socket` (closed before). On
// failure `fd` is closed.
std::error_code adopt_non_blocking(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& kind, int fd);

// A new unconnected socket of `kind`'s family, non-blocking and
// close-on-exec, in `socket`.
std::error_code open_non_blocking(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& kind);
std::error_code open_non_blocking(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& kind);

}  // namespace vellumgate
