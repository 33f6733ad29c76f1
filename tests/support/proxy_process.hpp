// The one way tests run the real vellumgate binary: start it with an
// environment, wait for the end of its start-up banner as an event, read the
// ports it bound from its log lines, wait for later log lines as events (the
// pipe reader of ChildProcess wakes the waiters), and stop it by PID.
//
//   auto proxy = ProxyProcess::start({{"PROXY_DEFAULT_UPSTREAM", upstream}, {"METRICS_LISTEN", "127.0.0.1:0"}});
//   connect_loopback(proxy->port());                 // from "vellumgate listening listen=..."
//   scrape(proxy->metrics_port());                   // from "Prometheus metrics on /metrics listen=..."
//   ASSERT_TRUE(proxy->wait_for_line("routed", 10s)) << proxy->output();
//   EXPECT_EQ(proxy->stop()->code, 0);               // SIGINT, wait, else SIGKILL
//
// PROXY_LISTEN defaults to 127.0.0.1:0; an explicit entry wins (an empty
// value is passed on as empty). start() throws std::runtime_error
// with the captured output when the process ends or stays silent before its
// banner is out; GoogleTest reports it as a failure of the running test. The
// destructor kills a proxy still running.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace vellumgate::testing {

// The banner's last line: start-up is over, and from here on SIGINT and
// SIGQUIT get the graceful stop. It is written in every log format and at
// every log filter.
inline constexpr std::string_view PROXY_BANNER_END = "  Run `vellumgate --help` for all options.";

// The address in the `listen=` field of a log line ("127.0.0.1:40123",
// "[::1]:40123"), split into host (brackets removed) and port; nothing when
// the line has no such field or its port is not a number in 1..65535. The
// proxy and the signer log their bound addresses this way.
struct ListenAddress {
    std::string text;  // as logged
    std::string host;
    std::uint16_t port = 0;
};
std::optional<ListenAddress> listen_field(std::string_view line);

struct ProxyOptions {
    std::vector<std::string> args{};
    // Runs the proxy under `taskset -c <cpus>` (e.g. "0").
    std::optional<std::string> cpu_list{};
    std::chrono::milliseconds ready_timeout = std::chrono::seconds(20);
    // Socket activation: descriptors placed at 3, 4, ... in the proxy, and
    // LISTEN_PID set to its pid (it is started through /bin/sh, which execs it).
    std::vector<int> pass_fds{};
    bool set_listen_pid = false;
};

class ProxyProcess {
public:
    using Env = std::map<std::string, std::string>;
    using Duration = std::chrono::milliseconds;
    static constexpr Duration DEFAULT_TIMEOUT = std::chrono::seconds(20);

    using Options = ProxyOptions;

    // Starts the binary and waits for the end of its banner.
    static std::unique_ptr<ProxyProcess> start(Env env, Options options = {});
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    // Runs the binary until it exits by itself (--help, a fatal start-up
    // error); kills it and throws std::runtime_error past the deadline. Only
    // `env` is passed (nothing is defaulted).
    static ProcessResult run_to_exit(Env env, std::vector<std::string> args = {},
                                     Duration timeout = std::chrono::seconds(30));

    pid_t pid() const { return process_->pid(); }
    // The client listener's bound port, from the "vellumgate listening" log
    // line, or from the banner when the log filter hides that line.
    std::uint16_t port() const { return port_; }
    // The metrics listener's bound port from its log line; 0 when there is
    // none (METRICS_LISTEN unset, or the line filtered out).
    std::uint16_t metrics_port() const { return metrics_port_; }

    // Log lines (standard output), waited for as events: the first matching
    // complete line, nothing at the deadline or when the output ends.
    std::optional<std::string> wait_for_line(std::string_view needle, Duration timeout = DEFAULT_TIMEOUT);
    // Only lines with index >= `from`; a match moves `from` past it, so that
    // successive calls find successive lines. line_count() is a mark to
    // start from when only lines after "now" count.
    std::optional<std::string> wait_for_next_line(std::string_view needle, Duration timeout, std::size_t& from);
    std::vector<std::string> lines() const { return process_->lines(); }
    std::size_t line_count() const { return process_->line_count(); }

    std::string out() const { return process_->out(); }
    std::string err() const { return process_->err(); }
    // Both streams, for failure messages.
    std::string output() const;

    // False once the process has been reaped.
    bool send_signal(int signal) { return process_->send_signal(signal); }
    bool running() const { return process_->running(); }
    // Waits for the exit and for both streams to end; nothing at the deadline.
    std::optional<ExitStatus> wait_exit(Duration timeout = DEFAULT_TIMEOUT) { return process_->wait_exit(timeout); }
    // Waits for the exit alone: a process it started (a reload) may still
    // hold its output.
    std::optional<ExitStatus> wait_reaped(Duration timeout = DEFAULT_TIMEOUT) {
        return process_->wait_reaped(timeout);
    }
    // Sends `signal`, waits for the exit, and kills the process (SIGKILL)
    // past the deadline.
    std::optional<ExitStatus> stop(int signal = SIGINT, Duration timeout = DEFAULT_TIMEOUT) {
        return process_->stop(signal, timeout);
    }

private:
    explicit ProxyProcess(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}

    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
    std::uint16_t metrics_port_ = 0;
};

}  // namespace vellumgate::testing
