// The TCP upstream of the tests, on 127.0.0.1 with a port chosen by the
// system, for the proxy (in process or the real binary) to forward to.
//
//   Mode::Echo    every connection answers an HTTP GET, once its head is
//                 complete, with a 200 and the body "hello from upstream\n";
//                 any other chunk comes back prefixed with "echo:".
//   Mode::Manual  nothing is served: the test takes each connection with
//                 accept() and drives the upstream's end itself (byte for
//                 byte checks, half-closes, resets).
//   An upstream that refuses: closed_port() (support/loopback.hpp).
//
//   TcpUpstream upstream;                       // echo
//   env["ROUTE_0_UPSTREAM"] = upstream.address();
//
//   TcpUpstream upstream(TcpUpstream::Mode::Manual);
//   Fd server = upstream.accept(Clock::now() + kWait);
//
// The destructor ends every connection still open and joins its thread, so
// nothing outlives the object.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace vellumgate::testing {

class TcpUpstream {
public:
    enum class Mode { Echo, Manual };

    explicit TcpUpstream(Mode mode = Mode::Echo);
    ~TcpUpstream();
    TcpUpstream(const TcpUpstream&) = delete;
    TcpUpstream& operator=(const TcpUpstream&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Manual mode: the next connection, or an empty Fd at the deadline.
    Fd accept(Clock::time_point deadline = Clock::now() + kWait);

private:
    void accept_loop();
    void serve(Fd conn);
    // Waits until `fd` is readable (true) or the object is going (false).
    bool readable_or_stopping(int fd);

    Mode mode_;
    std::uint16_t port_ = 0;
    Fd listener_;
    Fd stop_;  // an eventfd, readable once the destructor runs
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace vellumgate::testing
