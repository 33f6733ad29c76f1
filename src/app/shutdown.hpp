// How serving ends: SIGINT stops at once; SIGQUIT drains first. Driven by
// the signal set on the main loop.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

#include "proxy/accept.hpp"
#include "proxy/conn_gate.hpp"

namespace vellumgate {

class Shutdown {
public:
    // `signals` watches SIGINT and SIGQUIT; `grace` bounds a drain; `gate`
    // counts the open connections a drain waits for (its loop is `main_loop`).
    Shutdown(asio::io_context& main_loop, asio::signal_set& signals, Listeners& listeners,
             ConnectionGate& gate, std::chrono::seconds grace);
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

    // Waits for the next signal. SIGINT stops the main loop at once, also
    // during a drain. SIGQUIT closes every listener (a balancer's health check
    // fails from then on), keeps open connections served and stops the main
    // loop once none is left or `grace` has passed; a second SIGQUIT
    // changes nothing.
    void arm();

    // The signal that ended serving, or 0 while none has.
    int signal() const { return signal_; }

private:
    void stop(int signo);
    void start_drain();

    asio::io_context& main_loop_;
    asio::signal_set& signals_;
    Listeners& listeners_;
    ConnectionGate& gate_;
    std::chrono::seconds grace_;
    asio::steady_timer grace_timer_;
    bool draining_ = false;
    int signal_ = 0;
};

}  // namespace vellumgate
