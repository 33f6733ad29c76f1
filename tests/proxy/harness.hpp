// An in-process proxy for tests: the real accept loop and connection tasks
// on a real Runtime, listening on 127.0.0.1 with a port chosen by the
// system, plus log capture and counter snapshots.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <asio.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "metrics/registry.hpp"
#include "proxy/accept.hpp"
#include "proxy/route.hpp"
#include "proxy/upstream_pool.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"

namespace vellumgate::testing {

// Polls `pred` until it holds or the deadline passes. For counters and other
// state that announces no change; a log line is waited for with LogCapture.
template <class Pred>
bool eventually(Pred pred, Clock::time_point deadline = Clock::now() + kWait) {
    // The predicate runs before the clock is checked, so it is tried at least once even when the
    // deadline has already passed.
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The counters belong to the whole process and carry over from one test to the next, so a test
// takes a snapshot first and compares the difference afterwards.
struct GlobalSnapshot {
    std::uint64_t connections, not_tls, hello_errors, unmatched, default_forwards, rejected, upstream_errors,
        default_bytes_in, default_bytes_out;
    static GlobalSnapshot take() {
        auto& g = global_metrics();
        // The values fill the fields by position, so this list must keep the declaration order.
        // Each counter is loaded on its own: a snapshot taken while traffic flows may mix earlier
        // and later moments.
        return {load(g.connections),      load(g.not_tls),  load(g.hello_errors),
                load(g.unmatched),        load(g.default_route.connections), load(g.rejected),
                load(g.default_route.upstream_errors),  load(g.default_route.bytes_in), load(g.default_route.bytes_out)};
    }
    // `b` must be the earlier snapshot. With 7 connections now and 5 in `b` the result is 2;
    // swapped, the unsigned subtraction would wrap to a huge number.
    GlobalSnapshot since(const GlobalSnapshot& b) const {
        return {connections - b.connections,         not_tls - b.not_tls,
                hello_errors - b.hello_errors,       unmatched - b.unmatched,
                default_forwards - b.default_forwards, rejected - b.rejected,
                upstream_errors - b.upstream_errors, default_bytes_in - b.default_bytes_in,
                default_bytes_out - b.default_bytes_out};
    }
    bool operator==(const GlobalSnapshot&) const = default;
};

// GoogleTest picks this up to print both snapshots when a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const GlobalSnapshot& s) {
    return os << "{connections " << s.connections << ", not_tls " << s.not_tls << ", hello_errors "
              << s.hello_errors << ", unmatched " << s.unmatched << ", default_forwards " << s.default_forwards
              << ", rejected " << s.rejected << ", upstream_errors " << s.upstream_errors << ", default_bytes_in "
              << s.default_bytes_in << ", default_bytes_out " << s.default_bytes_out << "}";
}

inline Route passthrough_route(std::uint64_t index, SniMatcher sni, std::string upstream) {
    Route r;
    r.index = index;
    r.sni = std::move(sni);
    r.mode = RouteMode::Passthrough;
    r.upstream = std::move(upstream);
    r.metrics = std::make_shared<RouteMetrics>();
    // Built from `r.upstream` because the `upstream` parameter has already been moved from.
    r.upstream_pool =
        std::make_shared<const UpstreamPool>(std::vector<std::string>{r.upstream}, std::chrono::seconds(10));
    return r;
}

inline std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Two sets of threads are at work: `thread_` runs `main_`, whose executor the gate is given, while
// `runtime_` has the workers that accept and serve.
class InProcessProxy {
public:
    InProcessProxy(std::vector<Route> routes, std::optional<std::string> default_upstream, std::size_t workers = 2,
                   ConnectionLimits limits = {}, PumpSettings pump = {})
        : runtime_(workers, 4), guard_(main_.get_executor()) {
        auto state = std::make_shared<ProxyState>();
        state->routes = std::move(routes);
        if (default_upstream) {
            state->default_route = default_upstream_route(*default_upstream, {*default_upstream},
                                                          std::chrono::seconds(10), ProxyProtocolOut::None);
        }
        state->limits = limits;
        state->pump = pump;
        // From here on the state is reached through a pointer to const, so routes, limits and pump
        // settings must be filled in above.
        state_ = state;
        asio::ip::tcp::acceptor acceptor(main_);
        // Port 0 lets the system choose a free port; the real one is read back after the bind.
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        port_ = acceptor.local_endpoint().port();
        // `release()` gives up the descriptor, so the local acceptor does not close the listening
        // socket when the constructor ends.
        listeners_ = std::make_unique<Listeners>(std::vector<int>{acceptor.release()});
        runtime_.start();
        gate_ = std::make_shared<ConnectionGate>(limits.max_connections, main_.get_executor());
        // A failure throws before `thread_` is started, so unwinding never destroys a joinable
        // thread, which would terminate the process.
        if (!listeners_->start(state_, gate_, runtime_)) throw std::runtime_error("start accepting");
        thread_ = std::thread([this] { main_.run(); });
    }
    // `main_` is stopped and its thread joined before the members go away; destroying `thread_`
    // while still joinable would end the test binary.
    ~InProcessProxy() {
        listeners_->close();
        guard_.reset();
        main_.stop();
        thread_.join();
        runtime_.shutdown();
    }

    // Stops accepting, as a drain does.
    void close_listeners() { listeners_->close(); }
    // Connections open now (holding a slot of the limit).
    std::size_t open_connections() const { return gate_->open(); }

    std::uint16_t port() const { return port_; }
    Runtime& runtime() { return runtime_; }
    // `i` is the position in the vector given to the constructor, not `Route::index`; `at` throws
    // when it is out of range.
    const Route& route(std::size_t i) const { return state_->routes.at(i); }
    const RouteMetrics& route_metrics(std::size_t i) const { return *state_->routes.at(i).metrics; }

private:
    // Declared first because `guard_` is built from its executor, and so destroyed last, after the
    // members that may refer to it.
    asio::io_context main_;
    Runtime runtime_;
    // Keeps `main_.run()` from returning while no handler is pending.
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::unique_ptr<Listeners> listeners_;
    std::shared_ptr<ConnectionGate> gate_;
    std::shared_ptr<const ProxyState> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace vellumgate::testing
