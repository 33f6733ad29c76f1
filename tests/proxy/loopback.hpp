// Blocking loopback sockets with bounded waits, and a child-process runner,
// for the proxy tests. Header-only so the folder's *_test.cpp glob picks up
// nothing extra.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The environment of the test process, which Child copies for each program it starts.
extern char** environ;

namespace vellumgate::testing {

using Clock = std::chrono::steady_clock;
// An upper bound, not a delay: the helpers return as soon as the socket is ready, so its length is
// felt only when a test fails.
inline constexpr std::chrono::seconds kWait{15};

// Sole owner of a descriptor. Declaring the moves removes the implicit copies, so two objects
// never close the same number; a negative value means empty.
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

// A passed deadline gives 0, which makes poll check once without blocking; a negative timeout
// would make it wait for ever. Fractions are cut off, so 0.9 ms left also gives 0.
inline int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline; false on timeout.
inline bool wait_fd(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    while (true) {
        // The timeout is worked out afresh on each pass, so signals that interrupt poll cannot
        // stretch the wait.
        int rc = ::poll(&p, 1, remaining_ms(deadline));
        // Hang-ups and errors count as ready too, although not asked for; the read or accept that
        // follows reports them.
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
    // The port stays 0, which makes the kernel choose a free one at bind; only after that can
    // local_port read it back.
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
    // The returned Fd is a temporary that closes the listener at the end of this statement, while
    // `port` keeps its number.
    listen_loopback(port);
    return port;
}

// An empty Fd means a timeout or a failed accept, so callers must test the result.
inline Fd accept_within(int listener, Clock::time_point deadline) {
    if (!wait_fd(listener, POLLIN, deadline)) return Fd();
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// The kernel completes the handshake into the listener's backlog, so one thread can connect first
// and accept afterwards.
inline Fd connect_loopback(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    return fd;
}

inline void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error, thrown below, where
        // SIGPIPE would end the test process. A partial send moves `done` on and the loop sends
        // the rest.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        done += static_cast<std::size_t>(n);
    }
}
inline void send_all(int fd, std::string_view text) { send_all(fd, std::vector<std::uint8_t>(text.begin(), text.end())); }

// After a timeout `eof` is false and `error` is 0, with the bytes that came until then still in
// `bytes`.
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
        // Capped at what is still wanted, so later bytes stay in the socket for the next reader:
        // with `want` 20000 and 16384 already read, at most 3616 are asked for.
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

// A child process with its standard output on a pipe; killed by pid and
// reaped when the object goes.
class Child {
public:
    // `argv` needs at least the program's name, which is looked up on PATH. If the constructor
    // throws, `out_` still closes its end of the pipe.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        out_ = Fd(fds[0]);
        Fd write_end(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy on descriptor 1 loses close-on-exec, so it is the pipe end the child keeps. The
        // parent's `write_end` closes when the constructor returns; otherwise reading would never
        // see the end of the output.
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
        std::vector<std::string> env_storage;
        for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
        for (const auto& e : extra_env) env_storage.push_back(e);
        std::vector<char*> envp, args;
        // Pointers are taken only once `env_storage` is complete, because a growing vector moves
        // its strings and would leave them dangling.
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& a : argv_copy) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0]);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Reads output until a line containing `needle` arrives; returns it.
    std::optional<std::string> wait_for_line(std::string_view needle, Clock::time_point deadline) {
        while (true) {
            // Each finished line is taken out of `pending_` before it is compared, so a later call
            // does not see it again: waits must follow the order of the output. Skipped lines
            // remain in `lines_`, and an unfinished last line waits for more bytes.
            for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                lines_.push_back(line);
                if (line.find(needle) != std::string::npos) return line;
            }
            if (!wait_fd(out_.get(), POLLIN, deadline)) return std::nullopt;
            char buf[4096];
            ssize_t n = ::read(out_.get(), buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    const std::vector<std::string>& lines() const { return lines_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Forgetting the pid makes a repeated stop() harmless; the number may belong to another
        // process once this one is reaped.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    Fd out_;
    std::string pending_;
    std::vector<std::string> lines_;
};

}  // namespace vellumgate::testing
