// How serving ends: SIGINT stops at once; SIGQUIT drains first; SIGUSR2
// starts a reload, whose hand-over drains the same way. Driven by the
// signal set on the main loop.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>

#include "proxy/accept.hpp"

#include "proxy/conn_gate.hpp"

namespace vellumgate {

class Shutdown {
public:
    // `signals` watches SIGINT, SIGQUIT and SIGUSR2; `grace` bounds a drain;
    // `gate` counts the open connections a drain waits for (its loop is
    // `main_loop`); `listeners` are the client listeners a drain closes.
    Shutdown(asio::io_context& main_loop, asio::signal_set& signals, Listeners& listeners,
             ConnectionGate& gate, std::chrono::seconds grace);
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

    // What SIGUSR2 does (nothing until set).
    void on_reload(std::function<void()> reload) { reload_ = std::move(reload); }
    // While `pending` says so, a drain that has ended waits before it stops
    // the loop (a reload in progress decides which process goes on); call
    // `release` when it may stop.
    void hold_while(std::function<bool()> pending) { pending_ = std::move(pending); }
    void release();

    // Waits for the next signal. SIGINT stops the main loop at once, also
    // during a drain. SIGQUIT closes the listeners (a balancer's health
    // check fails from then on), keeps open connections served and stops the
    // main loop once none is left or `grace` has passed; a second SIGQUIT
    // changes nothing. SIGUSR2 calls the reload.
    void arm();

    // A new process serves in this one's place: drain as on SIGQUIT (a drain
    // already running goes on unchanged), but only pause the listeners, so
    // that this process can take serving back.
    void drain_for_reload();
    bool draining() const { return draining_; }
    // The process that took over has ended: when this one is draining for
    // that hand-over (not stopping on a signal of its own), the drain ends
    // here and true is returned; the caller resumes the listeners.
    bool take_back();

    // The signal that ended serving (SIGUSR2: a hand-over), or 0 while none has.
    int signal() const { return signal_; }

private:
    void stop(int signo);
    void start_drain(int cause);
    // Stops the drain's loop once no connection is open and none can be
    // accepted any more.
    void wait_until_empty();

    asio::io_context& main_loop_;
    asio::signal_set& signals_;
    Listeners& listeners_;
    ConnectionGate& gate_;
    std::chrono::seconds grace_;
    asio::steady_timer grace_timer_;
    std::function<void()> reload_;
    std::function<bool()> pending_;
    bool draining_ = false;
    int drain_cause_ = 0;
    bool quit_requested_ = false;  // a SIGQUIT came: no taking back
    unsigned drain_number_ = 0;    // which drain a grace timer belongs to
    bool empty_wait_armed_ = false;
    bool stop_waiting_ = false;
    int signal_ = 0;
};

}  // namespace vellumgate
