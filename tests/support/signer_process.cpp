#include "support/signer_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vellumgate::testing {
namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "  | " + l + "\n";
    return out;
}

// `base` with the NAME=VALUE entries of `extra` added or replacing.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(entry);
        if (!replaced) out.emplace_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::unique_ptr<SignerProcess> SignerProcess::spawn(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env) {
    std::vector<std::string> argv_s{VELLUMGATE_SIGNER_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> extra_env{"NO_COLOR=1"};
    extra_env.insert(extra_env.end(), env.begin(), env.end());
    std::vector<std::string> env_s = merged_env(extra_env);

    int fds[2];
    // Close-on-exec, so that other children started meanwhile do not hold the
    // write end open and hide the signer's exit.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

    auto argv = c_strings(argv_s);
    auto envp = c_strings(env_s);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("spawn ") + VELLUMGATE_SIGNER_BINARY + ": " + std::strerror(rc));
    }
    std::unique_ptr<SignerProcess> p(new SignerProcess());
    p->pid_ = pid;
    p->reader_ = std::thread([raw = p.get(), fd = fds[0]] { raw->read_output(fd); });
    return p;
}

void SignerProcess::read_output(int fd) {
    std::string partial;
    char buf[4096];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(mu_);
                lines_.push_back(partial.substr(0, nl));
            }
            cv_.notify_all();
            partial.erase(0, nl + 1);
        }
    }
    close(fd);
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
}

std::unique_ptr<SignerProcess> SignerProcess::start(std::vector<std::string> args, std::vector<std::string> env,
                                                    Duration timeout) {
    auto p = spawn(args, env);
    auto line = p->wait_for_line("signer listening", timeout);
    auto fail = [&](const std::string& why) {
        p->reap(true);
        throw std::runtime_error("vellumgate-signer " + why + "; output:\n" + joined(p->lines()));
    };
    if (!line) fail("did not report \"signer listening\"");
    auto at = line->find("listen=");
    if (at == std::string::npos) fail("logged no listen= field");
    std::string addr = line->substr(at + 7, line->find(' ', at) - (at + 7));
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) fail("logged an address without a port");
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    int port = std::atoi(addr.c_str() + colon + 1);
    if (ec || port <= 0 || port > 65535) fail("logged an unusable address " + addr);
    p->address_ = addr;
    p->port_ = static_cast<std::uint16_t>(port);
    p->endpoint_ = asio::ip::udp::endpoint(ip, p->port_);
    return p;
}

SignerProcess::Exit SignerProcess::run_to_exit(std::vector<std::string> args, std::vector<std::string> env,
                                               Duration timeout) {
    auto p = spawn(args, env);
    Exit out;
    out.status = p->reap(!p->wait_for_eof(timeout));
    out.lines = p->lines();
    return out;
}

SignerProcess::~SignerProcess() {
    if (pid_ > 0) reap(true);
    if (reader_.joinable()) reader_.join();
}

void SignerProcess::signal(int signo) {
    if (pid_ > 0) ::kill(pid_, signo);
}

std::vector<std::string> SignerProcess::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::size_t SignerProcess::line_count() const {
    std::lock_guard lock(mu_);
    return lines_.size();
}

std::optional<std::string> SignerProcess::wait_for_line(std::string_view text, Duration timeout, std::size_t from) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = from;
    while (true) {
        for (; next < lines_.size(); ++next)
            if (lines_[next].find(text) != std::string::npos) return lines_[next];
        if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < lines_.size(); ++next)
                if (lines_[next].find(text) != std::string::npos) return lines_[next];
            return std::nullopt;
        }
    }
}

bool SignerProcess::wait_for_eof(Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return eof_; });
}

// Collects the exit status; with `force` the signer is killed first. Its
// output pipe closes when it exits, so the reader thread ends too.
int SignerProcess::reap(bool force) {
    if (pid_ <= 0) return -1;
    if (force) ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (r < 0 || force || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int SignerProcess::stop(int signo, Duration timeout) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signo);
    return reap(!wait_for_eof(timeout));
}

}  // namespace vellumgate::testing
