// Runs the real vellumgate-signer binary for a test through the one process
// runner (ChildProcess, support/process.hpp): starts it with the given
// arguments, waits for its "signer listening" line, tells its bound port, and
// stops it by PID. Standard output and standard error are captured together,
// line by line (NO_COLOR=1 is set, so lines are plain text).
//
//   TestPki pki;
//   IssuedCert cert = pki.issue({.key = KeyType::EcdsaP256});
//   auto signer = SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem,
//                                       "--key", cert.key_pem});
//   // signer->endpoint(): where to send RSP requests
//   auto mark = signer->line_count();
//   signer->signal(SIGHUP);
//   ASSERT_TRUE(signer->wait_for_line("reloaded keys", 10s, mark));
//   EXPECT_EQ(signer->stop(), 0);
//
// start() throws std::runtime_error (with the captured output) when the
// signer exits or stays silent past the deadline; GoogleTest reports it as a
// failure of the running test. The destructor kills a signer still running.
#pragma once

#include <sys/types.h>

#include <asio.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace vellumgate::testing {

class SignerProcess {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration DEFAULT_TIMEOUT = std::chrono::seconds(10);

    // Starts the signer (VELLUMGATE_SIGNER_BINARY) with `args` and waits for
    // its "signer listening" line. `env` adds or overrides environment
    // entries ("VELLUMGATE_LOG=debug").
    static std::unique_ptr<SignerProcess> start(std::vector<std::string> args, std::vector<std::string> env = {},
                                                Duration timeout = DEFAULT_TIMEOUT);

    struct Exit {
        int status = -1;  // exit status; -1 when killed by a signal or past the deadline
        std::vector<std::string> lines;
    };
    // Runs the signer until it exits by itself (bad arguments, --help) and
    // returns its exit status and output; kills it past the deadline.
    static Exit run_to_exit(std::vector<std::string> args, std::vector<std::string> env = {},
                            Duration timeout = DEFAULT_TIMEOUT);

    ~SignerProcess();
    SignerProcess(const SignerProcess&) = delete;
    SignerProcess& operator=(const SignerProcess&) = delete;

    pid_t pid() const { return process_->pid(); }
    std::uint16_t port() const { return port_; }
    // The bound address as logged ("127.0.0.1:40123", "[::1]:40123").
    const std::string& address() const { return address_; }
    asio::ip::udp::endpoint endpoint() const { return endpoint_; }

    void signal(int signo);
    // Lines captured so far (a copy), and their number.
    std::vector<std::string> lines() const;
    std::size_t line_count() const;
    // The first line at index >= `from` that contains `text`, waiting up to
    // `timeout` for it to appear. Nothing if it did not (or the signer exited).
    std::optional<std::string> wait_for_line(std::string_view text, Duration timeout = DEFAULT_TIMEOUT,
                                             std::size_t from = 0);
    // Sends `signo` and waits for the exit. Returns the exit status, or -1
    // when the signer died of a signal or had to be killed after `timeout`.
    int stop(int signo = SIGINT, Duration timeout = DEFAULT_TIMEOUT);
    bool running() const { return process_->running(); }

private:
    explicit SignerProcess(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}
    static std::unique_ptr<SignerProcess> spawn(const std::vector<std::string>& args,
                                                const std::vector<std::string>& env);

    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
    std::string address_;
    asio::ip::udp::endpoint endpoint_;
};

}  // namespace vellumgate::testing
