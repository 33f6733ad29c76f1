#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vellumgate::testing {
namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::runtime_error system_failure(const std::string& what, int err) {
    return std::runtime_error(what + ": " + std::strerror(err));
}

ExitStatus decode_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

// Finds the first complete line of `text` with index >= `from` that
// contains `needle`; returns it and its index.
std::optional<std::pair<std::string, std::size_t>> find_line(const std::string& text, std::string_view needle,
                                                             std::size_t from = 0) {
    std::size_t start = 0;
    for (std::size_t index = 0; start < text.size(); ++index) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) return std::nullopt;
        std::string_view line(text.data() + start, end - start);
        if (index >= from && line.find(needle) != std::string_view::npos) return std::pair{std::string(line), index};
        start = end + 1;
    }
    return std::nullopt;
}

std::size_t complete_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

ChildProcess::ChildProcess(ProcessOptions options) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw system_failure("pipe", errno);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw system_failure("pipe", e);
    }
    if (::pipe2(wake_fd_, O_CLOEXEC) != 0) {
        int e = errno;
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        throw system_failure("pipe", e);
    }

    std::vector<std::string> argv_text;
    if (options.cpu_list) argv_text = {"taskset", "-c", *options.cpu_list};
    argv_text.push_back(options.program);
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());

    std::map<std::string, std::string> env;
    if (options.inherit_env) {
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        }
    } else if (options.pass_base_env) {
        for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env[name] = value;
        }
    }
    for (auto& [name, value] : options.env) env[name] = value;
    std::vector<std::string> env_text;
    for (auto& [name, value] : env) env_text.push_back(name + "=" + value);

    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? out_pipe[1] : err_pipe[1], STDERR_FILENO);
    // Descriptors handed on go to 3, 4, ... from copies above any of those
    // numbers, so that placing one never overwrites another.
    std::vector<int> high;
    for (int fd : options.pass_fds) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 64));
    for (std::size_t i = 0; i < high.size(); ++i) {
        posix_spawn_file_actions_adddup2(&actions, high[i], 3 + static_cast<int>(i));
    }
    // Sockets of the test (listeners holding a port) must not leak into the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(high.size()));

    // The child starts with default dispositions and nothing blocked, even
    // when the test runner ignores SIGINT (background jobs do).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // A program without a slash is looked up in PATH ("openssl", "taskset").
    int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int fd : high) {
        if (fd >= 0) ::close(fd);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (options.merge_stderr) {
        close_fd(err_fd_);
        err_open_ = false;
    }
    if (rc != 0) {
        pid_ = -1;
        close_fd(out_fd_);
        close_fd(err_fd_);
        close_fd(wake_fd_[0]);
        close_fd(wake_fd_[1]);
        throw system_failure("spawn " + options.program, rc);
    }
    pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pump_ = std::thread([this] { pump(); });
}

ChildProcess::~ChildProcess() {
    {
        std::lock_guard lock(mu_);
        if (!exit_) ::kill(pid_, SIGKILL);
    }
    char byte = 1;
    (void)!::write(wake_fd_[1], &byte, 1);
    if (pump_.joinable()) pump_.join();
    if (!exit_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pid_fd_);
    close_fd(wake_fd_[0]);
    close_fd(wake_fd_[1]);
}

// Reads both streams and reaps the child. Ends when both streams are closed
// and the child is reaped, or when the fixture is destroyed.
void ChildProcess::pump() {
    char buffer[4096];
    while (true) {
        bool reaped;
        {
            std::lock_guard lock(mu_);
            reaped = exit_.has_value();
            if (reaped && !out_open_ && !err_open_) return;
        }
        pollfd fds[4] = {
            {out_fd_, POLLIN, 0},
            {err_fd_, POLLIN, 0},
            {wake_fd_[0], POLLIN, 0},
            {reaped ? -1 : pid_fd_, POLLIN, 0},
        };
        // Without a pidfd the exit is noticed by polling waitpid.
        int timeout_ms = pid_fd_ >= 0 || reaped ? -1 : 20;
        int n = ::poll(fds, 4, timeout_ms);
        if (n < 0 && errno != EINTR) return;
        if (fds[2].revents) return;

        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            int& fd = i == 0 ? out_fd_ : err_fd_;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            std::lock_guard lock(mu_);
            if (got > 0) {
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
            } else {
                close_fd(fd);
                (i == 0 ? out_open_ : err_open_) = false;
            }
            cv_.notify_all();
        }

        if (!reaped && (pid_fd_ < 0 || fds[3].revents)) {
            // Reaped under the lock, so that signals are never sent to a pid
            // that has already been released.
            std::lock_guard lock(mu_);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_ = decode_status(status);
                cv_.notify_all();
            }
        }
    }
}

std::optional<std::string> ChildProcess::wait_for_line(std::string_view needle, std::chrono::milliseconds timeout,
                                                       Stream stream) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu_);
    std::optional<std::pair<std::string, std::size_t>> found;
    cv_.wait_until(lock, deadline, [&] {
        const std::string& text = stream == Stream::Out ? out_ : err_;
        found = find_line(text, needle);
        return found.has_value() || !(stream == Stream::Out ? out_open_ : err_open_);
    });
    if (!found) return std::nullopt;
    return found->first;
}

std::optional<std::string> ChildProcess::wait_for_next_line(std::string_view needle, std::chrono::milliseconds timeout,
                                                            std::size_t& from, Stream stream) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu_);
    std::optional<std::pair<std::string, std::size_t>> found;
    cv_.wait_until(lock, deadline, [&] {
        const std::string& text = stream == Stream::Out ? out_ : err_;
        found = find_line(text, needle, from);
        return found.has_value() || !(stream == Stream::Out ? out_open_ : err_open_);
    });
    if (!found) return std::nullopt;
    from = found->second + 1;
    return found->first;
}

std::vector<std::string> ChildProcess::lines(Stream stream) const {
    std::lock_guard lock(mu_);
    const std::string& text = stream == Stream::Out ? out_ : err_;
    auto all = split_lines(text);
    // A partial last line counts once the stream has ended.
    bool open = stream == Stream::Out ? out_open_ : err_open_;
    if (open && !text.empty() && text.back() != '\n') all.pop_back();
    return all;
}

std::size_t ChildProcess::line_count(Stream stream) const {
    std::lock_guard lock(mu_);
    return complete_lines(stream == Stream::Out ? out_ : err_);
}

bool ChildProcess::running() const {
    std::lock_guard lock(mu_);
    return !exit_.has_value();
}

bool ChildProcess::send_signal(int signal) {
    std::lock_guard lock(mu_);
    if (exit_) return false;  // the pid may already belong to another process
    if (signal != SIGKILL) last_signal_ = signal;
    return ::kill(pid_, signal) == 0;
}

std::optional<ExitStatus> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu_);
    auto ended = [&] { return exit_ && !out_open_ && !err_open_; };
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime defers a signal that lands on a thread not
    // inside an intercepted call until that thread makes one; one that lands
    // as a thread goes to sleep in epoll_wait with no timeout can wait there
    // for good (seen with the signer and the proxy under load). Send the
    // last signal again after each 3 s without an exit (far longer than a
    // shutdown takes; the proxy and the signer keep their handlers until
    // theirs is done, so a repeat changes nothing).
    while (!cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::seconds(3)), ended) &&
           Clock::now() < deadline) {
        if (last_signal_ != 0 && !exit_) ::kill(pid_, last_signal_);
    }
#else
    cv_.wait_until(lock, deadline, ended);
#endif
    return exit_;
}

std::optional<ExitStatus> ChildProcess::wait_reaped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, Clock::now() + timeout, [&] { return exit_.has_value(); });
    return exit_;
}

std::optional<ExitStatus> ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
    send_signal(signal);
    if (auto status = wait_exit(timeout)) return status;
    send_signal(SIGKILL);
    return wait_exit(std::chrono::seconds(10));
}

std::string ChildProcess::out() const {
    std::lock_guard lock(mu_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(mu_);
    return err_;
}

ProcessResult run_to_exit(ProcessOptions options, std::chrono::milliseconds timeout) {
    std::string program = options.program;
    ChildProcess child(std::move(options));
    auto status = child.wait_exit(timeout);
    if (!status) throw std::runtime_error(program + " did not exit in time");
    return {*status, child.out(), child.err()};
}

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            auto end = text.find('m', i + 2);
            if (end == std::string_view::npos) break;
            i = end;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace vellumgate::testing
