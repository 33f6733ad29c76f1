// A blocking loopback HTTP client for the metrics tests, and promtool.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace vellumgate::testing {

using namespace std::chrono_literals;

struct Reply {
    std::string bytes;
    bool closed = false;  // the server ended the connection (FIN or reset)
    std::chrono::steady_clock::duration elapsed{};
};

// A blocking loopback client; every wait is bounded by poll().
class Client {
public:
    explicit Client(std::uint16_t port) : started_(std::chrono::steady_clock::now()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(fd_, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::uint16_t local_port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // False when the server has already gone away.
    bool send(std::string_view bytes) {
        for (int tries = 0; !bytes.empty() && tries < 10000; ++tries) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return bytes.empty();
    }

    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Everything until the server closes, or until `limit` has passed.
    Reply read_to_end(std::chrono::milliseconds limit = 15s) {
        Reply reply;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                reply.closed = n == 0 || errno == ECONNRESET;
                break;
            }
            reply.bytes.append(buf, static_cast<std::size_t>(n));
        }
        reply.elapsed = std::chrono::steady_clock::now() - started_;
        return reply;
    }

private:
    int fd_ = -1;
    std::chrono::steady_clock::time_point started_;
};

inline Reply exchange(std::uint16_t port, const std::string& request) {
    Client client(port);
    EXPECT_TRUE(client.send(request));
    return client.read_to_end();
}

struct PromtoolResult {
    int exit_status = -1;
    std::string output;
};

// promtool exits 0 for a clean document, 3 for lint problems and 1 for a
// document it cannot parse.
inline PromtoolResult promtool_check_metrics(const std::string& document) {
    PromtoolResult result;
    char path[] = "/tmp/vellumgate-scrape-XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, document.data(), document.size()), static_cast<ssize_t>(document.size()));
    ::close(fd);
    const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) result.output.append(buf, n);
        const int status = ::pclose(pipe);
        if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    }
    ::unlink(path);
    return result;
}

}  // namespace vellumgate::testing
