/*
 * Replaces the running process with a newly started one while the listening sockets stay open.
 * start() runs a coroutine on the main loop that builds the environment, forks through spawn() and
 * reads a pipe until the child is ready, fails or runs out of time. Only a ready child leads to
 * the ready hook and then to watch(), which waits for that child's end and may take serving back.
 * The coroutines share State with the Reloader and test it after waiting, before they touch
 * members, because the Reloader may be gone or the child abandoned by then.
 */
#include "app/reload.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/service_notify.hpp"
#include "common/io.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"

extern char** environ;

namespace vellumgate {
namespace {

constexpr const char* TARGET = "vellumgate";
// Socket activation numbers the passed descriptors from 3, right after the standard streams.
constexpr int FIRST_FD = 3;
// A start-up report is a few lines; more is not read.
constexpr std::size_t MAX_REPORT_BYTES = 64 * 1024;
// The newline is part of the match, so a partly received line does not count as ready.
constexpr std::string_view READY = "READY=1\n";

// An entry without '=' is returned whole, since substr accepts npos as a length. The view points
// into the entry.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Variables a reload with an environment file replaces.
bool replaced_by_file(std::string_view name) {
    // Tested before the table, so these two are kept from the inherited environment even if the
    // table lists them.
    if (name == "RELOAD_ENV_FILE" || name == "NO_COLOR") return false;
    if (name.starts_with("ROUTE_")) return true;
    for (const settings::Setting& s : settings::TABLE) {
        // The empty checks matter for an entry such as "=x": its name is empty and would otherwise
        // match a row that has no companion.
        if ((!s.name.empty() && s.name == name) || (!s.companion.empty() && s.companion == name)) return true;
    }
    return false;
}

// These variables describe the descriptors given to this process. They are dropped from the
// inherited entries and from the file alike, and written afresh for the child.
bool handover_variable(std::string_view name) {
    return name == "LISTEN_PID" || name == "LISTEN_FDS" || name == "LISTEN_FDNAMES";
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

// The caller owns both parts: it must reap the pid and close the read end of the ready pipe.
struct Spawned {
    pid_t pid = -1;
    int ready_read = -1;
};

// Negative entries are copies that failed, so a partly filled list can be passed.
void close_all(const std::vector<int>& fds) {
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

// Starts `binary` with `fds` at 3, 4, ... and the write end of a new pipe
// after them; every other descriptor above 2 is closed in the new process.
// Between fork and exec only async-signal-safe calls are made.
Result<Spawned> spawn(const std::string& binary, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::vector<int>& fds) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Error(std::strerror(errno)).context("create the ready pipe");
    // The sockets plus the pipe's write end. With two sockets the count is 3, the targets are 3, 4
    // and 5, and the copies start at 6 or above.
    const int count = static_cast<int>(fds.size()) + 1;
    // Copies above the target numbers, so that placing one never overwrites
    // another; close-on-exec until placed.
    std::vector<int> sources;
    for (int fd : fds) sources.push_back(fcntl(fd, F_DUPFD_CLOEXEC, FIRST_FD + count));
    sources.push_back(fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, FIRST_FD + count));
    // The copy in sources takes over. No write end may stay open here after the fork, or the read
    // end would never report the end of the pipe when the child dies.
    close(pipe_fds[1]);
    for (int fd : sources) {
        if (fd < 0) {
            // Saved first, because the closes below may change errno.
            const int err = errno;
            close_all(sources);
            close(pipe_fds[0]);
            return Error(std::strerror(err)).context("copy the listening sockets");
        }
    }

    // Everything the child needs is allocated before the fork, since another thread may hold the
    // allocator's lock at that moment. The pointers borrow from the strings, which outlive the
    // execve call.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Zero-filled, so the 11-byte prefix and the digits added later end in a NUL. envp points at
    // this buffer, so the child can complete the entry in place.
    std::array<char, 32> pid_entry{};
    std::memcpy(pid_entry.data(), "LISTEN_PID=", 11);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(pid_entry.data());
    envp.push_back(nullptr);
    const std::string exec_failed = "Error: cannot execute " + binary + "\n";
    rlimit files{};
    // Bounds the fallback loop that closes descriptors one by one: a limit of 1024 is used as it
    // is, while an unlimited one is cut to 1048576.
    const int max_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1u << 20)
                           ? static_cast<int>(files.rlim_cur) : (1 << 20);

    const pid_t pid = fork();
    if (pid == 0) {
        // The new process: default dispositions and an empty mask for the
        // signals this one handles on its main thread, the sockets in place.
        for (int signo : {SIGINT, SIGQUIT, SIGUSR2}) {
            // execve resets caught signals but keeps ignored ones ignored and keeps the blocked
            // mask, so both are reset by hand.
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            sigaction(signo, &dfl, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        for (int i = 0; i < count; ++i) {
            // dup2 clears close-on-exec on the new number, so the placed descriptors survive
            // execve.
            if (dup2(sources[static_cast<std::size_t>(i)], FIRST_FD + i) < 0) _exit(127);
        }
        // Also closes the copies above the targets. If the call fails, for instance on a kernel
        // that lacks it, the loop does the same up to max_fd.
        if (close_range(static_cast<unsigned>(FIRST_FD + count), ~0u, 0) != 0) {
            for (int fd = FIRST_FD + count; fd < max_fd; ++fd) close(fd);
        }
        char digits[16];
        int n = 0;
        // LISTEN_PID must hold the child's own pid, known only after the fork, and is formatted by
        // hand to stay async-signal-safe. Pid 4210 yields the digits 0, 1, 2, 4, which the next
        // loop writes back reversed.
        for (pid_t self = getpid(); self > 0 && n < 16; self /= 10) digits[n++] = static_cast<char>('0' + self % 10);
        for (int i = 0; i < n; ++i) pid_entry[11 + static_cast<std::size_t>(i)] = digits[n - 1 - i];
        execve(binary.c_str(), argv.data(), envp.data());
        // Reached only when execve has failed. The last target is the pipe, descriptor 5 with two
        // sockets, and the text begins with the "Error: " that start() looks for.
        const ssize_t ignored = write(FIRST_FD + count - 1, exec_failed.data(), exec_failed.size());
        (void)ignored;
        // Unlike exit, _exit runs no exit handlers and flushes no stdio buffers copied from the
        // parent.
        _exit(127);
    }
    const int fork_errno = errno;
    // Drops this process's last write end, so the end of the pipe now depends on the child.
    close_all(sources);
    if (pid < 0) {
        close(pipe_fds[0]);
        return Error(std::strerror(fork_errno)).context("fork");
    }
    return Spawned{pid, pipe_fds[0]};
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::string>& inherited, const EnvAssignments* file,
                                           const std::vector<std::string>& names) {
    std::vector<std::string> env;
    for (const std::string& entry : inherited) {
        const std::string_view name = name_of(entry);
        if (handover_variable(name) || (file && replaced_by_file(name))) continue;
        bool overridden = false;
        // Compares every key of the file, including names outside the settings table, so a PATH in
        // the file replaces the inherited one instead of appearing twice.
        if (file) {
            for (const auto& [key, value] : *file) overridden = overridden || key == name;
        }
        if (!overridden) env.push_back(entry);
    }
    if (file) {
        for (std::size_t i = 0; i < file->size(); ++i) {
            const auto& [key, value] = (*file)[i];
            if (handover_variable(key)) continue;
            // Skips an assignment when a later one has the same key: A=1, B=2, A=3 leaves B=2,
            // A=3.
            bool later = false;
            for (std::size_t j = i + 1; j < file->size(); ++j) later = later || (*file)[j].first == key;
            if (!later) env.push_back(key + "=" + value);
        }
    }
    // The names must be in descriptor order and include the pipe's. "web" and "reload-ready" give
    // LISTEN_FDS=2 and LISTEN_FDNAMES=web:reload-ready.
    env.push_back("LISTEN_FDS=" + std::to_string(names.size()));
    std::string joined;
    for (const std::string& n : names) joined += (joined.empty() ? "" : ":") + n;
    env.push_back("LISTEN_FDNAMES=" + joined);
    return env;
}

// "Error: bad value", "Caused by:" and an indented "no such file" on separate lines become "Error:
// bad value: no such file".
std::string one_line_report(std::string_view report) {
    std::string line;
    while (!report.empty()) {
        const auto newline = report.find('\n');
        std::string_view part = report.substr(0, newline);
        report.remove_prefix(newline == std::string_view::npos ? report.size() : newline + 1);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\r')) part.remove_suffix(1);
        if (part.empty() || part == "Caused by:") continue;
        line += (line.empty() ? "" : ": ") + std::string(part);
    }
    return line;
}

std::string own_binary_path() {
    std::array<char, 4096> buffer{};
    // readlink adds no terminator, so the string is built from the returned length. On failure the
    // link itself is returned, which can still be executed.
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return "/proc/self/exe";
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Held by shared pointer, so a suspended coroutine can still read it after the Reloader is
// destroyed.
struct Reloader::State {
    bool running = false;
    bool stopped = false;  // the old process stops: the loop goes
    pid_t starting = -1;   // a new process not yet ready
};

// The loop and the notifier are kept by reference and must outlive this object.
Reloader::Reloader(asio::io_context& main_loop, ReloadOptions options, const ServiceNotifier& notifier, Hooks hooks)
    : main_loop_(main_loop),
      options_(std::move(options)),
      notifier_(notifier),
      hooks_(std::move(hooks)),
      state_(std::make_shared<State>()) {}

// Suspended coroutines are not cancelled here; they see the flag when they resume and return
// without using this object.
Reloader::~Reloader() { state_->stopped = true; }

bool Reloader::running() const { return state_->running; }

void Reloader::abandon() {
    if (state_->starting <= 0) return;
    // SIGKILL cannot be caught, so the blocking wait that reaps the child is normally short.
    // Setting starting to -1 then makes the waiting coroutine return without calling a hook.
    kill(state_->starting, SIGKILL);
    int status = 0;
    waitpid(state_->starting, &status, 0);
    VG_WARN(TARGET, "reload abandoned: the new process was not ready", log::field("pid", state_->starting));
    state_->starting = -1;
}

void Reloader::start() {
    if (state_->running) {
        VG_INFO(TARGET, "reload already in progress, signal ignored");
        return;
    }
    // Set before the coroutine is spawned, so a second signal is refused even if the first reload
    // has not begun to run.
    state_->running = true;
    auto state = state_;
    asio::co_spawn(
        main_loop_,
        [this, state]() -> asio::awaitable<void> {
            std::optional<std::string> failure;
            std::optional<pid_t> ready;
            if (options_.env_file) {
                VG_INFO(TARGET, "reloading", log::quoted("binary", options_.binary),
                        log::quoted("env_file", *options_.env_file));
            } else {
                VG_INFO(TARGET, "reloading", log::quoted("binary", options_.binary));
            }
            notifier_.notify("RELOADING=1");

            std::vector<std::string> inherited;
            for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
            std::optional<EnvAssignments> file;
            if (options_.env_file) {
                auto read = read_env_file(*options_.env_file);
                if (read) {
                    file = std::move(*read);
                } else {
                    // Nothing is spawned after this; control falls through to the common failure
                    // report.
                    failure = std::move(read).error().context("RELOAD_ENV_FILE").alternate();
                }
            }
            std::optional<Spawned> spawned;
            if (!failure) {
                std::vector<HandedFd> handed = hooks_.handed_fds();
                std::vector<int> fds;
                std::vector<std::string> names;
                for (const HandedFd& h : handed) {
                    fds.push_back(h.fd);
                    names.push_back(h.name);
                }
                // Last, because spawn() places the pipe after all the sockets; names is therefore
                // one longer than fds.
                names.push_back("reload-ready");
                auto started = spawn(options_.binary, options_.args,
                                     child_environment(inherited, file ? &*file : nullptr, names), fds);
                if (started) {
                    spawned = *started;
                } else {
                    failure = std::move(started).error().context("start " + options_.binary).alternate();
                }
            }
            if (spawned) {
                // From here until it is reset, abandon() can kill this child.
                state->starting = spawned->pid;
                // Takes ownership of the read end and closes it when this block is left.
                asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, spawned->ready_read);
                asio::steady_timer deadline(co_await asio::this_coro::executor, options_.timeout);
                bool timed_out = false;
                // The timeout acts by cancelling the pending read, which ends the loop below with
                // an error. The flag tells this apart from a pipe the child has closed.
                deadline.async_wait([&pipe, &timed_out](const asio::error_code& ec) {
                    if (ec) return;
                    timed_out = true;
                    asio::error_code ignored;
                    pipe.cancel(ignored);
                });
                std::string report;
                std::array<char, 4096> chunk{};
                // The line may arrive in pieces, such as "REA" and then "DY=1", so the test runs
                // on the collected text. The limit is checked before each read, so the report can
                // exceed it by less than one chunk.
                while (report.size() < MAX_REPORT_BYTES && !report.starts_with(READY)) {
                    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), use_nothrow);
                    report.append(chunk.data(), n);
                    if (ec) break;
                }
                deadline.cancel();
                // abandon() has already reaped the child, so its pid must not be signalled or
                // waited for again.
                if (state->stopped || state->starting < 0) co_return;  // abandoned meanwhile
                if (report.starts_with(READY)) {
                    ready = spawned->pid;
                } else {
                    const pid_t pid = spawned->pid;
                    if (timed_out) kill(pid, SIGKILL);
                    // Its pipe has ended: the process is exiting. Its status
                    // comes within moments; a bounded wait, then a kill.
                    int status = 0;
                    asio::steady_timer pause(co_await asio::this_coro::executor);
                    pid_t reaped = 0;
                    // At most 500 pauses of 10 ms, about 5 s, with the loop free in between.
                    // waitpid returns 0 while the child runs; its pid or -1 ends the loop.
                    for (int i = 0; i < 500 && (reaped = waitpid(pid, &status, WNOHANG)) == 0; ++i) {
                        pause.expires_after(std::chrono::milliseconds(10));
                        co_await pause.async_wait(use_nothrow);
                        if (state->stopped || state->starting < 0) co_return;
                    }
                    if (reaped == 0) {
                        kill(pid, SIGKILL);
                        waitpid(pid, &status, 0);
                    }
                    // Output before the first "Error: " is left out. A timeout takes precedence
                    // over any text, and the exit status is used only when there is no error text.
                    const auto error_at = report.find("Error: ");
                    if (timed_out) {
                        failure = "the new process was not ready within " + std::to_string(options_.timeout.count()) +
                                  " s (RELOAD_TIMEOUT_SECS)";
                    } else if (error_at != std::string::npos) {
                        failure = one_line_report(std::string_view(report).substr(error_at));
                    } else {
                        failure = "the new process " + describe_status(status) + " before it was ready";
                    }
                }
                // Cleared before the handover, so abandon() cannot kill a process that already
                // serves.
                state->starting = -1;
            }
            if (ready) {
                VG_INFO(TARGET, "new process ready, handing over", log::field("pid", *ready));
                // Both assignments go in one message, before the ready hook makes this process
                // drain.
                notifier_.notify("MAINPID=" + std::to_string(*ready) + "\nREADY=1");
            } else {
                VG_WARN(TARGET, "reload failed, this process goes on serving",
                        log::quoted("error", failure.value_or("unknown")));
                // Ends the reloading state announced above, with this process still the main one.
                notifier_.notify("READY=1");
            }
            // Cleared before the hooks run, so they see no reload in progress.
            state->running = false;
            if (ready) {
                // The drain must have begun before watch() can ask for it to be undone.
                hooks_.ready(*ready);
                watch(*ready);
            }
            hooks_.finished();
        },
        asio::detached);
}

void Reloader::watch(pid_t pid) {
    // A pidfd refers to the process itself, not to a number that could be reused. Without one the
    // handover still stands, but an early end of the new process goes unnoticed here.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        VG_WARN(TARGET, "cannot watch the new process", log::field("pid", pid),
                log::quoted("error", std::strerror(errno)));
        return;
    }
    auto state = state_;
    asio::co_spawn(
        main_loop_,
        [this, state, pid, fd]() -> asio::awaitable<void> {
            asio::posix::stream_descriptor process(co_await asio::this_coro::executor, fd);
            // Readable once the process has ended.
            auto [ec] = co_await process.async_wait(asio::posix::stream_descriptor::wait_read, use_nothrow);
            if (ec || state->stopped) co_return;
            int status = 0;
            // The process has ended, so this returns at once and reaps it; with any other result
            // there is no status to judge.
            if (waitpid(pid, &status, WNOHANG) != pid) co_return;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return;
            if (hooks_.taken_back(pid)) {
                VG_WARN(TARGET, "the new process ended while this one drained, serving again", log::field("pid", pid),
                        log::quoted("status", describe_status(status)));
                // Reverses the MAINPID sent at the handover by naming this process again.
                notifier_.notify("MAINPID=" + std::to_string(getpid()) + "\nREADY=1");
            } else {
                VG_WARN(TARGET, "the new process ended while this one is stopping", log::field("pid", pid),
                        log::quoted("status", describe_status(status)));
            }
        },
        asio::detached);
}

}  // namespace vellumgate
