#include "app/startup.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "app/args.hpp"
#include "app/shutdown.hpp"
#include "app/banner.hpp"
#include "app/basic_auth.hpp"
#include "app/fd_limit.hpp"
#include "app/help.hpp"
#include "app/listener.hpp"
#include "app/metrics_view.hpp"
#include "app/route_assembly.hpp"
#include "app/output.hpp"
#include "common/fd_write.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "config/env.hpp"
#include "config/settings.hpp"
#include "app/metrics_endpoint.hpp"
#include "proxy/accept.hpp"
#include "proxy/route.hpp"
#include "proxy/conn_gate.hpp"
#include "tls/refresh.hpp"
#include "tls/server_config.hpp"
#include "tls/ticket_keys.hpp"

namespace vellumgate {
namespace {

constexpr const char* TARGET = "vellumgate";

void write_stderr(std::string_view text) { write_all_fd(STDERR_FILENO, text); }

std::uint64_t unix_seconds_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Binds the metrics listener on a worker's loop and starts the endpoint there.
Status start_metrics(const ProxyConfig& config, const std::string& metrics_listen,
                     const ProxyState& state, Runtime& runtime) {
    asio::io_context& worker = runtime.next_worker();
    auto listener = bind_listener(worker, metrics_listen);
    if (!listener) return std::move(listener).error().context("bind METRICS_LISTEN " + metrics_listen);

    asio::error_code ec;
    auto bound = listener->local_endpoint(ec);
    std::string shown = ec ? metrics_listen : format_endpoint(bound);

    std::optional<std::string> authorization;
    if (config.metrics_basic_auth) authorization = expected_authorization(*config.metrics_basic_auth);
    VG_INFO(TARGET, "Prometheus metrics on /metrics", log::field("listen", shown),
            log::quoted("auth", authorization ? "basic" : "none"));

    asio::co_spawn(worker,
                   serve_metrics(std::move(*listener),
                                 std::make_shared<const MetricsView>(metrics_view(state, unix_seconds_now())),
                                 std::move(authorization), runtime),
                   asio::detached);
    return Ok{};
}

// Installs the SIGINT and SIGQUIT handlers on the main loop. They are
// installed as the last step before the banner, so that a signal sent by
// anyone who has seen the banner always gets the graceful path; they stay
// installed until the workers have stopped, so a second SIGINT during
// shutdown has no effect.
Result<std::unique_ptr<asio::signal_set>> watch_signals(asio::io_context& main_loop) {
    auto signals = std::make_unique<asio::signal_set>(main_loop);
    asio::error_code ec;
    signals->add(SIGINT, ec);
    // Serving without a way to stop gracefully would leave SIGINT with its
    // default disposition; refuse to start instead.
    if (ec) return Error::from(ec).context("watch SIGINT");
    signals->add(SIGQUIT, ec);
    if (ec) return Error::from(ec).context("watch SIGQUIT");
    return signals;
}

// Serves until SIGINT, or until a SIGQUIT drain ends; then stops the workers.
Status serve_until_signal(asio::io_context& main_loop, asio::signal_set& signals, asio::ip::tcp::acceptor& listener,
                          std::shared_ptr<const ProxyState> state, Runtime& runtime, std::chrono::seconds grace) {
    auto gate = std::make_shared<ConnectionGate>(state->limits.max_connections, main_loop.get_executor());
    Shutdown shutdown(main_loop, signals, listener, *gate, grace);
    shutdown.arm();
    asio::co_spawn(main_loop, accept_loop(listener, std::move(state), gate, runtime), asio::detached);

    // Handlers report failures as values; an exception escaping one is a bug
    // and must not end serving. Only the signal handlers stop the loop.
    for (int escaped = 0;; ++escaped) {
        try {
            main_loop.run();
            break;
        } catch (const std::exception& e) {
            if (escaped < 100) VG_ERROR(TARGET, "unexpected exception on the accept loop", log::quoted("error", e.what()));
        }
        main_loop.restart();
    }
    if (shutdown.signal() == 0) return Error("the wait for SIGINT ended without a signal");

    // New connections are refused from here on; the accept loop itself is
    // dropped with `main_loop` by the caller.
    asio::error_code ec;
    listener.close(ec);
    VG_INFO(TARGET, shutdown.signal() == SIGQUIT ? "received SIGQUIT, shutting down" : "received SIGINT, shutting down");
    // Stop the workers while the handlers are still installed: every
    // connection, refresh and metrics task left is dropped, closing its
    // sockets.
    runtime.shutdown();
    return Ok{};
}

Status main_sequence(Runtime& runtime) {
    // One copy of the environment: every setting is read from it, logging's
    // first so that the configuration's reading can log.
    const Environment env = Environment::of_process();
    auto log_settings = settings::read_log_settings(env);
    if (!log_settings) return std::move(log_settings).error();
    log::init(*log_settings);
    VG_DEBUG(TARGET, "runtime started", log::field("workers", runtime.worker_count()));

    auto config = ProxyConfig::from_env(env);
    if (!config) return std::move(config).error();

    auto state = std::make_shared<ProxyState>();
    state->pump.buffer_bytes = static_cast<std::size_t>(config->copy_buffer_bytes);
    std::vector<RefreshTaskParams> refreshes;
    const SigningLimits signing{std::make_shared<SignCap>(static_cast<std::size_t>(config->signer_max_in_flight)),
                                static_cast<std::size_t>(config->signer_jobs_per_worker)};
    std::shared_ptr<TicketKeyStore> ticket_keys;
    if (config->tls_ticket_key_file) {
        auto keys = read_ticket_keys("TLS_TICKET_KEY_FILE", *config->tls_ticket_key_file);
        if (!keys) return std::move(keys).error();
        ticket_keys = std::make_shared<TicketKeyStore>(*config->tls_ticket_key_file, std::move(*keys));
        state->shared_ticket_keys = true;
    }
    for (const RouteConfig& route_config : config->routes) {
        auto built = build_route(route_config, *config, signing);
        if (!built) return std::move(built).error();
        if (ticket_keys && built->route.tls) {
            Status shared = use_ticket_keys(built->route.tls->ctx(), ticket_keys);
            if (!shared) return std::move(shared).error().context(fmt::format("ROUTE_{}", route_config.index));
        }
        state->route_by_alpn = state->route_by_alpn || !route_config.alpn_match.empty();
        state->routes.push_back(std::move(built->route));
        if (built->refresh) refreshes.push_back(std::move(*built->refresh));
    }
    for (auto& refresh : refreshes) start_refresh_task(std::move(refresh), runtime);
    if (ticket_keys) start_ticket_key_refresh(ticket_keys, config->cert_refresh_secs, runtime);
    if (config->default_upstream) {
        VG_INFO("vellumgate::proxy", "default: raw-forward unmatched connections",
                log::field("upstream", *config->default_upstream));
    }
    const std::uint64_t descriptors = raise_descriptor_limit();
    state->limits.handshake_timeout = std::chrono::seconds(config->tls_handshake_timeout_secs);
    state->limits.idle_timeout = std::chrono::seconds(config->idle_timeout_secs);
    state->limits.max_connections = static_cast<std::size_t>(
        config->max_connections.value_or(default_max_connections(descriptors, config->signer_max_in_flight)));
    state->accept_proxy_protocol = config->accept_proxy_protocol;
    if (config->default_upstream) {
        state->default_route =
            default_upstream_route(*config->default_upstream, config->default_upstreams,
                                   std::chrono::seconds(config->upstream_fail_secs), config->default_proxy_protocol);
    }
    std::shared_ptr<const ProxyState> shared_state = std::move(state);

    // The accept loop runs on the main thread's own loop; accepted sockets
    // go to the workers.
    asio::io_context main_loop(1);
    auto listener = bind_listener(main_loop, config->listen);
    if (!listener) return std::move(listener).error().context("bind " + config->listen);
    const auto local = bound_address(*listener, config->listen);
    VG_INFO(TARGET, "vellumgate listening", log::field("listen", format_endpoint(local)),
            log::field("routes", shared_state->routes.size()));

    if (config->metrics_listen) {
        Status metrics = start_metrics(*config, *config->metrics_listen, *shared_state, runtime);
        if (!metrics) return metrics;
    }

    auto signals = watch_signals(main_loop);
    if (!signals) return std::move(signals).error();
    write_stdout(banner_text(local, *config, config->magic_domain, probe_outbound_address));
    return serve_until_signal(main_loop, **signals, *listener, std::move(shared_state), runtime,
                              std::chrono::seconds(config->shutdown_grace_secs));
}

}  // namespace

int run_process(std::span<const std::string> args) {
    // Writes to a peer that has gone away fail with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
        runtime->start();
    } catch (const std::exception& e) {
        write_stderr(Error(e.what()).context("Failed building the Runtime").fatal_report());
        return 1;
    }

    // Help and version end the process before logging or configuration.
    switch (scan_args(args)) {
        case Command::Help: write_stdout(help_text()); return 0;
        case Command::Version: write_stdout(version_text()); return 0;
        case Command::Run: break;
    }

    Status status = main_sequence(*runtime);
    runtime->shutdown();
    const int code = status ? 0 : 1;
    if (!status) write_stderr(status.error().fatal_report());
    // A blocking job that outlived the grace period still refers to the
    // runtime: end the process without destroying anything under it. Every
    // output is already written (log lines and reports are unbuffered).
    if (runtime->abandoned_blocking_work()) std::_Exit(code);
    return code;
}

}  // namespace vellumgate
