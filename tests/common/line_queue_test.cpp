// The line queue never makes its caller wait: against a pipe nobody reads,
// pushes return at once, the lines that do not fit are dropped and counted,
// and close() gives up after its grace. What does reach the pipe is whole
// lines, in order.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/line_queue.hpp"

namespace vellumgate {
namespace {

TEST(LineQueue, FullQueueDropsAndCountsInsteadOfWaiting) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    constexpr int LINES = 5000;  // about 500 KiB: far more than the pipe and the queue hold
    int accepted = 0;
    {
        LineQueue queue(fds[1], 8192);
        for (int i = 0; i < LINES; ++i) {
            std::string line = "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
            accepted += queue.push(line) ? 1 : 0;
        }
        EXPECT_LT(accepted, LINES);
        EXPECT_EQ(queue.dropped(), static_cast<std::uint64_t>(LINES - accepted));
        const auto closing = std::chrono::steady_clock::now();
        queue.close(std::chrono::milliseconds(200));
        EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
        EXPECT_FALSE(queue.push("late\n"));
        // Every line is either in the pipe or counted as dropped.
        ::close(fds[1]);
        std::string read;
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) read.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int last = -1;
        std::size_t lines = 0;
        for (std::size_t at = 0; at < read.size();) {
            const std::size_t end = read.find('\n', at);
            ASSERT_NE(end, std::string::npos) << "a line was cut";
            const std::string line = read.substr(at, end - at);
            ASSERT_EQ(line.size(), 5 + std::to_string(std::stoi(line.substr(5))).size() + 1 + 90) << line;
            const int index = std::stoi(line.substr(5));
            EXPECT_GT(index, last);
            last = index;
            ++lines;
            at = end + 1;
        }
        EXPECT_GT(lines, 0u);
        EXPECT_EQ(lines + queue.dropped(), static_cast<std::uint64_t>(LINES + 1));
    }
}

}  // namespace
}  // namespace vellumgate
