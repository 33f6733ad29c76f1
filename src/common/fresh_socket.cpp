#include "common/fresh_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vellumgate {
namespace {

// Asio keeps whether it has made a socket non-blocking in its
// implementation state, reachable only from a derived class. Setting both
// marks says what is already true of the descriptor: Asio's own operations
// and the user-level `non_blocking()` then issue no FIONBIO. An assigned
// descriptor is also marked as possibly duplicated, which makes its close
// remove it from the reactor's epoll set first; these descriptors are new
// and their own, so closing them is enough.
template <class Socket>
struct StateAccess : Socket {
    static void mark_non_blocking(Socket& socket) {
        auto& impl = socket.*(&StateAccess::impl_);
        auto& state = impl.get_implementation().state_;
        state |= asio::detail::socket_ops::user_set_non_blocking | asio::detail::socket_ops::internal_non_blocking;
        state &= ~asio::detail::socket_ops::possible_dup;
    }
};

template <class Socket, class Endpoint>
std::error_code adopt(Socket& socket, const Endpoint& kind, int fd) {
    std::error_code ec;
    socket.assign(kind.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    StateAccess<Socket>::mark_non_blocking(socket);
    return {};
}

template <class Socket, class Endpoint>
std::error_code open(Socket& socket, const Endpoint& kind, int type) {
    if (socket.is_open()) {
        std::error_code ignored;
        socket.close(ignored);
    }
    const int fd = ::socket(kind.protocol().family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {errno, std::system_category()};
    return adopt(socket, kind, fd);
}

}  // namespace

std::error_code adopt_non_blocking(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& kind, int fd) {
    return adopt(socket, kind, fd);
}

std::error_code open_non_blocking(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& kind) {
    return open(socket, kind, SOCK_STREAM);
}

std::error_code open_non_blocking(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& kind) {
    return open(socket, kind, SOCK_DGRAM);
}

}  // namespace vellumgate
