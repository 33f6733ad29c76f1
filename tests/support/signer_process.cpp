/*
 * Launches the signer binary as a child process and turns its log output into what a test needs:
 * readiness, the bound address and an exit status. Both ways of launching share one step that
 * builds the options; one then waits for the listening line and parses the address from it, the
 * other waits for the exit. Later calls go to the owned child process, which holds the captured
 * lines.
 */
#include "support/signer_process.hpp"

#include "support/proxy_process.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vellumgate::testing {
namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "  | " + l + "\n";
    return out;
}

// Gives -1 both when there is no status and when the process did not exit normally.
int exit_code(const std::optional<ExitStatus>& status) {
    return status && status->exited() ? status->code : -1;
}

}  // namespace

std::unique_ptr<SignerProcess> SignerProcess::spawn(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env) {
    ProcessOptions options{.program = VELLUMGATE_SIGNER_BINARY, .args = args, .inherit_env = true,
                           .merge_stderr = true};
    // Set before the caller's entries, so one of those can still override it.
    options.env["NO_COLOR"] = "1";
    for (const auto& entry : env) {
        // Splits at the first '=' only: "A=b=c" sets A to "b=c", and a bare "A" sets it to an
        // empty value.
        auto eq = entry.find('=');
        options.env[entry.substr(0, eq)] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    }
    return std::unique_ptr<SignerProcess>(new SignerProcess(std::make_unique<ChildProcess>(std::move(options))));
}

std::unique_ptr<SignerProcess> SignerProcess::start(std::vector<std::string> args, std::vector<std::string> env,
                                                    Duration timeout) {
    auto p = spawn(args, env);
    auto line = p->wait_for_line("signer listening", timeout);
    // Ends the child before reading its lines for the message. It always throws, so the code after
    // each check may rely on the value.
    auto fail = [&](const std::string& why) {
        p->process_->stop(SIGKILL, timeout);
        throw std::runtime_error("vellumgate-signer " + why + "; output:\n" + joined(p->lines()));
    };
    if (!line) fail("did not report \"signer listening\"");
    auto address = listen_field(*line);
    if (!address) fail("logged no usable listen= address");
    std::error_code ec;
    auto ip = asio::ip::make_address(address->host, ec);
    if (ec) fail("logged an unusable address " + address->text);
    p->address_ = address->text;
    p->port_ = address->port;
    p->endpoint_ = asio::ip::udp::endpoint(ip, p->port_);
    return p;
}

SignerProcess::Exit SignerProcess::run_to_exit(std::vector<std::string> args, std::vector<std::string> env,
                                               Duration timeout) {
    auto p = spawn(args, env);
    Exit out;
    auto status = p->process_->wait_exit(timeout);
    // Past the deadline it is killed, and counts as killed.
    out.status = status ? exit_code(status) : (p->process_->stop(SIGKILL, timeout), -1);
    out.lines = p->process_->lines();
    return out;
}

// The ChildProcess kills a signer still running and reaps it.
SignerProcess::~SignerProcess() = default;

void SignerProcess::signal(int signo) { process_->send_signal(signo); }

std::vector<std::string> SignerProcess::lines() const { return process_->lines(); }

std::size_t SignerProcess::line_count() const { return process_->line_count(); }

std::optional<std::string> SignerProcess::wait_for_line(std::string_view text, Duration timeout, std::size_t from) {
    return process_->wait_for_next_line(text, timeout, from);
}

int SignerProcess::stop(int signo, Duration timeout) {
    // A signer that is no longer running gives -1, whatever status it ended with.
    if (!process_->running()) return -1;
    return exit_code(process_->stop(signo, timeout));
}

}  // namespace vellumgate::testing
