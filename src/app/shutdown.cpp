#include "app/shutdown.hpp"

#include <csignal>

#include "common/log.hpp"
#include "common/stop_signals.hpp"
#include "metrics/limit_metrics.hpp"

namespace vellumgate {
namespace {

constexpr const char* TARGET = "vellumgate";

// How often a drain looks whether the last connection has ended. Connections
// end on every worker; a look this often costs nothing and ends the drain
// well within a balancer's patience.
constexpr std::chrono::milliseconds DRAIN_POLL{20};

std::uint64_t open_connections() { return load(limit_metrics().open_connections); }

}  // namespace

Shutdown::Shutdown(asio::io_context& main_loop, asio::signal_set& signals, asio::ip::tcp::acceptor& listener,
                   std::chrono::seconds grace)
    : main_loop_(main_loop),
      signals_(signals),
      listener_(listener),
      grace_(grace),
      grace_timer_(main_loop),
      poll_timer_(main_loop) {}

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
    asio::error_code ignored;
    listener_.close(ignored);
    VG_INFO(TARGET, "draining", log::field("connections", open_connections()),
            log::field("grace_secs", grace_.count()));
    grace_timer_.expires_after(grace_);
    grace_timer_.async_wait([this](const asio::error_code& ec) {
        if (ec || signal_ != 0) return;
        VG_INFO(TARGET, "drain grace period over, cutting open connections",
                log::field("connections", open_connections()));
        stop(SIGQUIT);
    });
    check_drained();
}

void Shutdown::check_drained() {
    if (open_connections() == 0) {
        stop(SIGQUIT);
        return;
    }
    poll_timer_.expires_after(DRAIN_POLL);
    poll_timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec && signal_ == 0) check_drained();
    });
}

}  // namespace vellumgate
