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
            start_drain();
            arm();
            return;
        }
        stop(SIGINT);
    });
}

void Shutdown::stop(int signo) {
    if (signal_ != 0) return;
    signal_ = signo;
    // From here on a further SIGINT or SIGQUIT must change nothing, also
    // after the signal set is gone.
    block_stop_signals();
    main_loop_.stop();
}

void Shutdown::start_drain() {
    if (draining_ || signal_ != 0) return;
    draining_ = true;
    listeners_.close();
    VG_INFO(TARGET, "draining", log::field("connections", gate_.open()),
            log::field("grace_secs", grace_.count()));
    grace_timer_.expires_after(grace_);
    grace_timer_.async_wait([this](const asio::error_code& ec) {
        if (ec || signal_ != 0) return;
        VG_INFO(TARGET, "drain grace period over, cutting open connections",
                log::field("connections", gate_.open()));
        stop(SIGQUIT);
    });
    gate_.async_wait_empty([this] { stop(SIGQUIT); });
}

}  // namespace vellumgate
