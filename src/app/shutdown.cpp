#include "app/shutdown.hpp"

#include <csignal>

#include "common/log.hpp"
#include "common/stop_signals.hpp"

namespace vellumgate {
namespace {

constexpr const char* TARGET = "vellumgate";

}  // namespace

Shutdown::Shutdown(asio::io_context& main_loop, asio::signal_set& signals, Listeners& listeners,
                   ConnectionGate& gate, std::chrono::seconds grace)
    : main_loop_(main_loop),
      signals_(signals),
      listeners_(listeners),
      gate_(gate),
      grace_(grace),
      grace_timer_(main_loop) {}

void Shutdown::arm() {
    signals_.async_wait([this](const asio::error_code& ec, int signo) {
        if (ec) return;
        if (signo == SIGQUIT) {
            quit_requested_ = true;
            start_drain(SIGQUIT);
            arm();
            return;
        }
        if (signo == SIGUSR2) {
            if (signal_ == 0 && reload_) reload_();
            arm();
            return;
        }
        stop(SIGINT);
    });
}

void Shutdown::drain_for_reload() { start_drain(SIGUSR2); }

bool Shutdown::take_back() {
    if (!draining_ || signal_ != 0 || drain_cause_ != SIGUSR2 || quit_requested_) return false;
    draining_ = false;
    drain_cause_ = 0;
    ++drain_number_;
    grace_timer_.cancel();
    return true;
}

void Shutdown::release() {
    if (stop_waiting_) stop(drain_cause_);
}

void Shutdown::stop(int signo) {
    if (signal_ != 0) return;
    if (signo != SIGINT && pending_ && pending_()) {
        stop_waiting_ = true;
        return;
    }
    signal_ = signo;
    // From here on a further SIGINT or SIGQUIT must change nothing, also
    // after the signal set is gone.
    block_stop_signals();
    main_loop_.stop();
}

void Shutdown::start_drain(int cause) {
    if (draining_ || signal_ != 0) return;
    draining_ = true;
    drain_cause_ = cause;
    if (cause == SIGUSR2) {
        listeners_.pause();
    } else {
        listeners_.close();
    }
    VG_INFO(TARGET, "draining", log::field("connections", gate_.open()),
            log::field("grace_secs", grace_.count()));
    grace_timer_.expires_after(grace_);
    grace_timer_.async_wait([this, number = ++drain_number_](const asio::error_code& ec) {
        if (ec || signal_ != 0 || number != drain_number_) return;
        VG_INFO(TARGET, "drain grace period over, cutting open connections",
                log::field("connections", gate_.open()));
        stop(drain_cause_);
    });
    wait_until_empty();
}

void Shutdown::wait_until_empty() {
    // One wait at a time: one left from a drain taken back is still armed.
    if (empty_wait_armed_) return;
    empty_wait_armed_ = true;
    gate_.async_wait_empty([this] {
        empty_wait_armed_ = false;
        if (!draining_) return;
        // A worker may have taken a client off the socket just as the drain
        // began: it counts once accepting has stopped everywhere, and the
        // drain then waits for it too.
        listeners_.after_accepting_stopped(main_loop_, [this, number = drain_number_] {
            if (!draining_ || number != drain_number_ || signal_ != 0) return;
            if (gate_.open() == 0) {
                stop(drain_cause_);
            } else {
                wait_until_empty();
            }
        });
    });
}

}  // namespace vellumgate
