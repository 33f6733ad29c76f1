// The line queue never makes its caller wait: against a pipe that is full
// and not read, pushes return at once and the lines that do not fit are
// dropped and counted; once the pipe is read again every line taken arrives
// whole and in order; and a close against a pipe that stays full gives up
// after its grace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/line_queue.hpp"

namespace vellumgate {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Fills the pipe to the brim with "fill\n" lines.
    void fill() const {
        const int flags = ::fcntl(write, F_GETFL);
        ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4095, 'f');
        while (::write(write, (chunk + "\n").data(), 4096) > 0) {
        }
        ::fcntl(write, F_SETFL, flags);
    }
};

std::string numbered(int i) { return "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n"; }

TEST(LineQueue, AStalledOutputDropsAndCountsInsteadOfWaiting) {
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    pipe.fill();
    constexpr int LINES = 2000;
    LineQueue queue(pipe.write, 8192);
    int accepted = 0;
    for (int i = 0; i < LINES; ++i) accepted += queue.push(numbered(i)) ? 1 : 0;
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, LINES);
    EXPECT_EQ(queue.dropped(), static_cast<std::uint64_t>(LINES - accepted));

    // The pipe is read again: every line taken comes out whole, in order.
    std::string read;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(pipe.read, buf, sizeof buf)) > 0;) read.append(buf, static_cast<std::size_t>(n));
    });
    queue.close(std::chrono::seconds(10));
    EXPECT_FALSE(queue.push("late\n"));
    ::close(pipe.write);
    pipe.write = -1;
    reader.join();
    int last = -1;
    int lines = 0;
    for (std::size_t at = 0; at < read.size();) {
        const std::size_t end = read.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line was cut";
        const std::string line = read.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("fff")) continue;
        const int index = std::stoi(line.substr(5));
        EXPECT_EQ(line + "\n", numbered(index));
        EXPECT_GT(index, last);
        last = index;
        ++lines;
    }
    EXPECT_EQ(lines, accepted);
    EXPECT_EQ(queue.dropped(), static_cast<std::uint64_t>(LINES - accepted + 1));
}

TEST(LineQueue, CloseGivesUpOnAnOutputThatStaysFull) {
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    pipe.fill();
    LineQueue queue(pipe.write, 8192);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.push(numbered(i)));
    const auto closing = std::chrono::steady_clock::now();
    queue.close(std::chrono::milliseconds(200));
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
    EXPECT_EQ(queue.dropped(), 10u);
}

}  // namespace
}  // namespace vellumgate
