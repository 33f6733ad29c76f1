// The log of the test process itself, captured for the life of the object:
// standard output (where log lines go, one write(2) each) is sent into a pipe
// whose reader thread keeps the lines and wakes the waiters, so a test waits
// for a line as an event instead of re-reading a file. DEBUG lines are on and
// colours off while it lives.
//
//   LogCapture logs;
//   ... run the in-process proxy ...
//   std::string line = logs.wait_for("routed");   // "" past the deadline
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellumgate::testing {

class LogCapture {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds DEFAULT_WAIT{15};

    LogCapture();
    // Puts standard output back and the filter at INFO.
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The complete lines so far, and those containing `needle`.
    std::vector<std::string> lines() const;
    std::vector<std::string> matching(std::string_view needle) const;
    // The first line containing `needle`, waiting for it until the deadline;
    // "" when none came.
    std::string wait_for(std::string_view needle, Clock::time_point deadline = Clock::now() + DEFAULT_WAIT) const;
    // Everything captured so far.
    std::string all() const;

private:
    void read_pipe();
    // Appends what the pipe holds to text_ (mu_ held); false at its end.
    bool take_pending() const;

    int saved_stdout_ = -1;
    int read_fd_ = -1;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable std::string text_;
    std::thread reader_;
};

}  // namespace vellumgate::testing
