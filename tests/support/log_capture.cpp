#include "support/log_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/log.hpp"

namespace vellumgate::testing {

LogCapture::LogCapture() {
    int fds[2];
    // The read end does not block: the reader thread waits in poll, and a
    // test that reads the lines first takes in whatever is still in the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    std::fflush(stdout);
    saved_stdout_ = ::dup(STDOUT_FILENO);
    // dup2 drops O_CLOEXEC on the copy, so a child spawned meanwhile must
    // close it itself (ChildProcess closes every descriptor above 2).
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    read_fd_ = fds[0];
    ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { read_pipe(); });
    log::Filter filter;
    log::Filter::parse("debug", filter);
    log::init(filter, false);
}

LogCapture::~LogCapture() {
    std::fflush(stdout);
    // Putting the saved descriptor back closes the pipe's last write end:
    // the reader sees the end of the stream after the last line.
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    reader_.join();
    ::close(read_fd_);
    log::init(log::Filter::info(), false);
}

// Reads under the lock, so that a line written before a test looks is in
// text_ once the test holds the lock (take_pending), not still in the pipe.
bool LogCapture::take_pending() const {
    char buffer[4096];
    while (true) {
        ssize_t got = ::read(read_fd_, buffer, sizeof buffer);
        if (got > 0) {
            text_.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void LogCapture::read_pipe() {
    while (true) {
        pollfd pfd{read_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
        std::lock_guard lock(mu_);
        const bool open = take_pending();
        cv_.notify_all();
        if (!open) return;
    }
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mu_);
    take_pending();
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1)
        out.emplace_back(text_, start, end - start);
    return out;
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
        if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
}

std::string LogCapture::wait_for(std::string_view needle, Clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_until(lock, deadline, [&] {
        take_pending();
        for (std::size_t start = 0, end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string_view line(text_.data() + start, end - start);
            if (line.find(needle) != std::string_view::npos) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::string LogCapture::all() const {
    std::string out;
    for (auto& line : lines()) out += line + "\n";
    return out;
}

}  // namespace vellumgate::testing
