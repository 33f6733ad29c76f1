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
#include <string_view>
#include <vector>

#include "app/args.hpp"
#include "app/shutdown.hpp"
#include "app/banner.hpp"
#include "app/basic_auth.hpp"
#include "app/fd_limit.hpp"
#include "app/help.hpp"
#include "app/inherited_fds.hpp"
#include "app/listener.hpp"
#include "app/metrics_view.hpp"
#include "app/route_assembly.hpp"
#include "app/output.hpp"
#include "app/reload.hpp"
#include "app/service_notify.hpp"
#include "common/fd_write.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "config/env.hpp"
#include "config/settings.hpp"
#include "app/metrics_endpoint.hpp"
#include "proxy/access_log.hpp"
#include "proxy/accept.hpp"
#include "proxy/route.hpp"
#include "proxy/conn_gate.hpp"
#include "proxy/memory_trim.hpp"
#include "proxy/source_table.hpp"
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

// Binds the metrics listener (or takes the inherited one) on a worker's loop
// and starts the endpoint there. `fd` is set to the listener's descriptor,
// which a reload hands over.
Status start_metrics(const ProxyConfig& config, const std::string& metrics_listen,
                     const std::optional<InheritedSocket>& inherited, const ProxyState& state, Runtime& runtime,
                     int& fd) {
    asio::io_context& worker = runtime.next_worker();
    auto listener = inherited ? adopt_listener(worker, *inherited) : bind_listener(worker, metrics_listen);
    if (!listener) return std::move(listener).error().context("bind METRICS_LISTEN " + metrics_listen);
    fd = listener->native_handle();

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
    signals->add(SIGUSR2, ec);
    if (ec) return Error::from(ec).context("watch SIGUSR2");
    return signals;
}

// What a reload needs besides the listeners.
struct ReloadContext {
    ReloadOptions options;
    const ServiceNotifier& notifier;
    int metrics_fd = -1;
};

// Serves until SIGINT, or until a drain (SIGQUIT, or a reload's hand-over)
// ends; then stops the workers.
Status serve_until_signal(asio::io_context& main_loop, asio::signal_set& signals, Listeners& listeners,
                          std::shared_ptr<const ProxyState> state, Runtime& runtime, std::chrono::seconds grace,
                          ReloadContext reload) {
    auto gate = std::make_shared<ConnectionGate>(state->limits.max_connections, main_loop.get_executor());
    Shutdown shutdown(main_loop, signals, listeners, *gate, grace);
    Reloader reloader(main_loop, std::move(reload.options), reload.notifier,
                      Reloader::Hooks{
                          .handed_fds =
                              [&listeners, metrics_fd = reload.metrics_fd] {
                                  std::vector<HandedFd> fds;
                                  if (!listeners.closed()) {
                                      // From here the new process holds them too.
                                      listeners.mark_shared();
                                      for (int fd : listeners.fds()) fds.push_back({fd, "proxy"});
                                  }
                                  if (metrics_fd >= 0) fds.push_back({metrics_fd, "metrics"});
                                  return fds;
                              },
                          .ready = [&shutdown](pid_t) { shutdown.drain_for_reload(); },
                          .finished = [&shutdown] { shutdown.release(); },
                          .taken_back =
                              [&shutdown, &listeners, &runtime, state, gate](pid_t) {
                                  if (!shutdown.take_back()) return false;
                                  Status resumed = listeners.resume(state, gate, runtime);
                                  if (resumed) return true;
                                  // Not serving after all: the drain goes on to its end.
                                  VG_ERROR(TARGET, "cannot accept again",
                                           log::quoted("error", resumed.error().alternate()));
                                  shutdown.drain_for_reload();
                                  return false;
                              },
                      });
    shutdown.on_reload([&shutdown, &reloader] {
        if (shutdown.draining()) {
            VG_INFO(TARGET, "draining, reload signal ignored");
        } else {
            reloader.start();
        }
    });
    shutdown.hold_while([&reloader] { return reloader.running(); });
    shutdown.arm();
    BurstTrim trim(gate, runtime.blocking(), main_loop.get_executor());
    Status started = listeners.start(std::move(state), gate, runtime);
    if (!started) return std::move(started).error().context("start accepting");

    // Handlers report failures as values; an exception escaping one is a bug
    // and must not end serving. Only the signal handlers stop the loop.
    for (int escaped = 0;; ++escaped) {
        try {
            main_loop.run();
            break;
        } catch (const std::exception& e) {
            if (escaped < 100) VG_ERROR(TARGET, "unexpected exception on the main loop", log::quoted("error", e.what()));
        }
        main_loop.restart();
    }
    if (shutdown.signal() == 0) return Error("the wait for SIGINT ended without a signal");
    // A new process that is not ready yet goes with this one.
    if (shutdown.signal() == SIGINT) reloader.abandon();

    // New connections are refused from here on (or left to the process
    // that took over); the accept loops are dropped with the workers' loops.
    listeners.close();
    switch (shutdown.signal()) {
        case SIGQUIT: VG_INFO(TARGET, "received SIGQUIT, shutting down"); break;
        case SIGUSR2: VG_INFO(TARGET, "handed over to the new process, shutting down"); break;
        default: VG_INFO(TARGET, "received SIGINT, shutting down"); break;
    }
    // Stop the workers while the handlers are still installed: every
    // connection, refresh and metrics task left is dropped, closing its
    // sockets.
    runtime.shutdown();
    return Ok{};
}

// Where a process started by a reload reports: "READY=1" once it serves,
// its fatal report otherwise.
void report_ready(int& ready_fd, std::string_view text) {
    if (ready_fd < 0) return;
    write_all_fd(ready_fd, text);
    close(ready_fd);
    ready_fd = -1;
}

Status main_sequence(Runtime& runtime, std::span<const std::string> args, const std::string& binary,
                     const Environment& env, const InheritedFds* inherited, int& ready_fd) {
    // Logging's settings first, so that the configuration's reading can log.
    auto log_settings = settings::read_log_settings(env);
    if (!log_settings) return std::move(log_settings).error();
    log::init(*log_settings);
    VG_DEBUG(TARGET, "runtime started", log::field("workers", runtime.worker_count()));
    const ServiceNotifier notifier(env);

    auto config = ProxyConfig::from_env(env);
    if (!config) return std::move(config).error();

    auto state = std::make_shared<ProxyState>();
    state->pump.buffer_bytes = static_cast<std::size_t>(config->copy_buffer_bytes);
    if (config->splice_pipe_bytes) state->pump.pipe_bytes = static_cast<std::size_t>(*config->splice_pipe_bytes);
    std::vector<RefreshTaskParams> refreshes;
    std::vector<ClientTrustTaskParams> trust_tasks;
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
        if (built->client_trust) trust_tasks.push_back(std::move(*built->client_trust));
    }
    for (auto& refresh : refreshes) start_refresh_task(std::move(refresh), runtime);
    for (auto& task : trust_tasks) start_client_trust_task(std::move(task), runtime);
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
    state->limits.connect_timeout = std::chrono::milliseconds(config->upstream_connect_timeout_ms);
    state->limits.overload.high_water =
        overload_high_water(state->limits.max_connections, config->overload_high_water_percent);
    state->limits.overload.timeout = std::chrono::seconds(config->overload_handshake_timeout_secs);
    if (config->max_connections_per_source != 0 || config->handshakes_per_source_per_sec != 0) {
        state->sources = std::make_shared<SourceTable>(SourceLimits{
            .max_connections = static_cast<std::size_t>(config->max_connections_per_source),
            .prefix_v6 = config->source_prefix_v6,
            .handshakes_per_sec = config->handshakes_per_source_per_sec,
            .handshake_burst = config->handshake_burst_per_source});
    }
    if (config->default_upstream) {
        state->default_route =
            default_upstream_route(*config->default_upstream, config->default_upstreams,
                                   std::chrono::seconds(config->upstream_fail_secs), config->default_proxy_protocol);
    }
    if (config->access_log) {
        state->access_log = std::make_shared<AccessLog>(
            AccessLog::Settings{*config->access_log, config->access_log_sample, log_settings->color});
    }
    const std::shared_ptr<AccessLog> access_log = state->access_log;
    std::shared_ptr<const ProxyState> shared_state = std::move(state);

    // The main thread's loop waits for signals, the drain and a reload;
    // every worker accepts its own connections.
    asio::io_context main_loop(1);
    std::vector<asio::ip::tcp::acceptor> bound;
    // The accept path serves one client listener.
    if (inherited->proxy.size() > 1) {
        return Error(std::to_string(inherited->proxy.size()) +
                     " client listening sockets are inherited; one is served (PROXY_LISTEN)");
    }
    for (const InheritedSocket& socket : inherited->proxy) {
        Status matches = check_inherited_address(socket, "PROXY_LISTEN", config->listen);
        if (!matches) return matches;
        auto adopted = adopt_listener(main_loop, socket);
        if (!adopted) return std::move(adopted).error();
        bound.push_back(std::move(*adopted));
    }
    const bool inherited_listener = !bound.empty();
    if (bound.empty()) {
        auto listener = bind_listener(main_loop, config->listen);
        if (!listener) return std::move(listener).error().context("bind " + config->listen);
        bound.push_back(std::move(*listener));
    }
    const auto local = bound_address(bound.front(), config->listen);
    std::vector<int> listening_fds;
    for (auto& socket : bound) listening_fds.push_back(socket.release());
    Listeners listeners(std::move(listening_fds));
    // The service manager or the previous process holds the socket too.
    if (inherited_listener) listeners.mark_shared();
    VG_INFO(TARGET, "vellumgate listening", log::field("listen", format_endpoint(local)),
            log::field("routes", shared_state->routes.size()));

    if (inherited->metrics) {
        if (!config->metrics_listen) {
            return Error("inherited descriptor " + std::to_string(inherited->metrics->fd) +
                         " ('metrics') has no METRICS_LISTEN to serve");
        }
        Status matches = check_inherited_address(*inherited->metrics, "METRICS_LISTEN", *config->metrics_listen);
        if (!matches) return matches;
    }
    int metrics_fd = -1;
    if (config->metrics_listen) {
        Status metrics =
            start_metrics(*config, *config->metrics_listen, inherited->metrics, *shared_state, runtime, metrics_fd);
        if (!metrics) return metrics;
    }

    auto signals = watch_signals(main_loop);
    if (!signals) return std::move(signals).error();
    write_stdout(banner_text(local, *config, config->magic_domain, probe_outbound_address));
    // Serving: a process started by a reload tells the old one, which tells
    // the service manager; otherwise this one tells the service manager.
    if (ready_fd >= 0) {
        report_ready(ready_fd, "READY=1\n");
    } else if (notifier.enabled() && !notifier.notify("READY=1")) {
        VG_WARN(TARGET, "could not notify the service manager (NOTIFY_SOCKET)");
    }
    ReloadContext reload{
        .options = {.binary = binary,
                    .args = std::vector<std::string>(args.begin(), args.end()),
                    .env_file = config->reload_env_file,
                    .timeout = std::chrono::seconds(config->reload_timeout_secs)},
        .notifier = notifier,
        .metrics_fd = metrics_fd,
    };
    Status served = serve_until_signal(main_loop, **signals, listeners, std::move(shared_state), runtime,
                                       std::chrono::seconds(config->shutdown_grace_secs), std::move(reload));
    // The workers are stopped and every connection has its record: write
    // out what is still queued.
    if (access_log) access_log->close();
    return served;
}

}  // namespace

int run_process(std::span<const std::string> args) {
    // Writes to a peer that has gone away fail with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Help and version end the process before the runtime, logging or
    // configuration.
    switch (scan_args(args)) {
        case Command::Help: write_stdout(help_text()); return 0;
        case Command::Version: write_stdout(version_text()); return 0;
        case Command::Run: break;
    }

    // One copy of the environment: every setting is read from it.
    const Environment env = Environment::of_process();
    // Sockets from systemd or from the process this one replaces, taken
    // first: a process started by a reload reports every start-up error to
    // the old one.
    auto inherited = take_inherited_fds(env);
    int ready_fd = inherited ? inherited->ready_fd : -1;

    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
        runtime->start();
    } catch (const std::exception& e) {
        const std::string report = Error(e.what()).context("Failed building the Runtime").fatal_report();
        write_stderr(report);
        report_ready(ready_fd, report);
        return 1;
    }

    // Read now: a binary upgrade replaces the file under this path.
    const std::string binary = own_binary_path();
    Status status = inherited ? main_sequence(*runtime, args, binary, env, &*inherited, ready_fd)
                              : Status(std::move(inherited).error());
    runtime->shutdown();
    const int code = status ? 0 : 1;
    if (!status) {
        write_stderr(status.error().fatal_report());
        report_ready(ready_fd, status.error().fatal_report());
    }
    // A blocking job that outlived the grace period still refers to the
    // runtime: end the process without destroying anything under it. Every
    // output is already written (log lines and reports are unbuffered).
    if (runtime->abandoned_blocking_work()) std::_Exit(code);
    return code;
}

}  // namespace vellumgate
