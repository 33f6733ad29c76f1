// The one process runner of the tests: runs a program as a child process
// with a chosen environment, standard output and standard error captured
// through pipes, waits with deadlines for lines and for the exit, signals,
// and a kill by PID when the object goes. The proxy binary is run through
// ProxyProcess (support/proxy_process.hpp) and the signer through
// SignerProcess, both built on this.
//
//   ChildProcess server({.program = "openssl", .args = {"s_server", "-accept", "0", ...}});
//   auto line = server.wait_for_line("ACCEPT", 10s);
//   server.send_signal(SIGINT);
//   auto exit = server.wait_exit(10s);
//
// Successive matches of one needle (each after the previous one):
//   std::size_t cursor = 0;
//   auto first = child.wait_for_next_line("accept failed", 10s, cursor);
//   auto second = child.wait_for_next_line("accept failed", 10s, cursor);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellumgate::testing {

struct ProcessOptions {
    std::string program{};
    std::vector<std::string> args{};  // after the program name
    std::map<std::string, std::string> env{};
    // Also pass PATH, HOME and the sanitizer option variables of the test
    // process (an explicit `env` entry wins).
    bool pass_base_env = true;
    // Pass the whole environment of the test process (an explicit `env`
    // entry wins).
    bool inherit_env = false;
    // Standard error goes into the standard output pipe, so that the lines
    // of both keep their order (read them as Stream::Out).
    bool merge_stderr = false;
    // Runs the program under `taskset -c <cpus>` when set (e.g. "0").
    std::optional<std::string> cpu_list{};
    // Descriptors of the test placed at 3, 4, ... in the child (socket
    // activation); every other one above 2 is closed there.
    std::vector<int> pass_fds{};
};

struct ExitStatus {
    int code = -1;    // exit status when it exited, else -1
    int signal = 0;   // terminating signal, else 0
    bool exited() const { return signal == 0; }
};

enum class Stream { Out, Err };

class ChildProcess {
public:
    // Starts the program; throws std::runtime_error when it cannot.
    explicit ChildProcess(ProcessOptions options);
    // Kills the program (SIGKILL) if it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until a complete line of `stream` contains `needle` and returns
    // the first such line (without its newline); nothing at the deadline or
    // when the stream ends without one.
    std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::milliseconds timeout,
                                             Stream stream = Stream::Out);

    // Like wait_for_line, but only lines with index >= `from` (0-based,
    // counting complete lines of `stream`); on a match `from` is moved past
    // the matching line.
    std::optional<std::string> wait_for_next_line(std::string_view needle, std::chrono::milliseconds timeout,
                                                  std::size_t& from, Stream stream = Stream::Out);

    // The complete lines of `stream` so far (a copy), and their number.
    std::vector<std::string> lines(Stream stream = Stream::Out) const;
    std::size_t line_count(Stream stream = Stream::Out) const;

    // False once the child has been reaped (its pid may belong to another
    // process by then).
    bool send_signal(int signal);
    bool running() const;

    // Waits for the exit and for both streams to end; nothing at the deadline.
    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);
    // Waits for the exit alone (a process it started may still hold the
    // streams); nothing at the deadline.
    std::optional<ExitStatus> wait_reaped(std::chrono::milliseconds timeout);
    // Sends `signal`, waits for the exit until the deadline, then kills it
    // (SIGKILL) and reaps it. Nothing only if it could not be reaped at all.
    std::optional<ExitStatus> stop(int signal, std::chrono::milliseconds timeout);

    // Everything captured so far.
    std::string out() const;
    std::string err() const;

private:
    void pump();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int wake_fd_[2] = {-1, -1};  // wakes the pump when the fixture is destroyed
    int pid_fd_ = -1;            // -1 when pidfd_open is unavailable

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
    std::string err_;
    bool out_open_ = true;
    bool err_open_ = true;
    std::optional<ExitStatus> exit_;
    int last_signal_ = 0;  // the last one sent, SIGKILL aside
    std::thread pump_;
};

struct ProcessResult {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs the program to its end; kills it and throws std::runtime_error when
// it has not ended by the deadline.
ProcessResult run_to_exit(ProcessOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Removes ANSI colour sequences ("\x1b[...m").
std::string strip_ansi(std::string_view text);

// Splits text into lines (without the newlines); a final partial line is kept.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace vellumgate::testing
