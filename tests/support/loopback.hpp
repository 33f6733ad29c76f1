// Blocking loopback TCP sockets with bounded waits: listen, connect, accept,
// send, read with a deadline, reset. The upstream fake built on them is
// support/tcp_upstream.hpp; child processes run through support/process.hpp.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumgate::testing {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kWait{15};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

inline int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline; false on timeout.
inline bool wait_fd(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    while (true) {
        int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

inline std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1, port chosen by the system.
inline Fd listen_loopback(std::uint16_t& port, int backlog = 128) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), backlog) != 0) {
        throw std::runtime_error("listen_loopback");
    }
    port = local_port(fd.get());
    return fd;
}

// A port with nothing listening on it (bound, then closed).
inline std::uint16_t closed_port() {
    std::uint16_t port = 0;
    listen_loopback(port);
    return port;
}

inline Fd accept_within(int listener, Clock::time_point deadline) {
    if (!wait_fd(listener, POLLIN, deadline)) return Fd();
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

inline Fd connect_loopback(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    return fd;
}

// A connection to 127.0.0.1:`port` from `source` (another loopback address,
// "127.0.0.2" ...), so that the proxy sees several client sources; an empty
// Fd when the connect fails (refused, reset).
inline Fd connect_loopback_from(const char* source, std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind source");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    return fd;
}

// A port that takes no connection and refuses none: its listener's accept
// queue (backlog 0) is held full by one connection nobody accepts, so the
// kernel drops every further SYN, as a host behind a dropping firewall does.
struct BlackholePort {
    std::uint16_t port = 0;
    Fd listener;
    Fd filler;

    BlackholePort() {
        listener = listen_loopback(port, 0);
        filler = connect_loopback(port);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

inline void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        done += static_cast<std::size_t>(n);
    }
}
inline void send_all(int fd, std::string_view text) { send_all(fd, std::vector<std::uint8_t>(text.begin(), text.end())); }

struct ReadResult {
    std::vector<std::uint8_t> bytes;
    bool eof = false;    // orderly end of stream seen
    int error = 0;       // errno of a failed read (ECONNRESET, ...)
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

// Reads until `want` bytes arrived, the stream ended or failed, or the deadline.
inline ReadResult read_some_bytes(int fd, std::size_t want, Clock::time_point deadline) {
    ReadResult r;
    std::uint8_t buf[16384];
    while (r.bytes.size() < want) {
        if (!wait_fd(fd, POLLIN, deadline)) break;
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - r.bytes.size()), 0);
        if (n == 0) {
            r.eof = true;
            break;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            r.error = errno;
            break;
        }
        r.bytes.insert(r.bytes.end(), buf, buf + n);
    }
    return r;
}
inline ReadResult read_to_end(int fd, Clock::time_point deadline) { return read_some_bytes(fd, SIZE_MAX, deadline); }

// Closing with SO_LINGER 0 sends a reset instead of a FIN.
inline void reset_close(Fd& fd) {
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.reset();
}

}  // namespace vellumgate::testing
