#include "proxy/accept.hpp"

// g++ 12 misreads Asio's coroutine frame allocator (its own operator new and
// delete pair) as a mismatch when it inlines a frame's destruction.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <chrono>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "proxy/forward.hpp"
#include "proxy/hello_reader.hpp"
#include "proxy/net.hpp"
#include "proxy/terminate.hpp"

namespace vellumgate {
namespace {

constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{50};
constexpr const char* TARGET = "vellumgate::proxy";

asio::awaitable<void> connection_task(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                      std::shared_ptr<const ProxyState> state, Runtime& runtime) {
    Status result = co_await serve_connection(std::move(client), peer, std::move(state), runtime);
    if (!result) {
        VG_DEBUG(TARGET, fmt::format("connection ended: {}", result.error().alternate()),
                 log::field("peer", display_endpoint(peer)));
    }
}

}  // namespace

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, std::shared_ptr<const ProxyState> state,
                                  Runtime& runtime) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
        asio::io_context& worker = runtime.next_worker();
        asio::ip::tcp::endpoint peer;
        auto [ec, client] = co_await listener.async_accept(worker, peer, use_nothrow);
        if (ec) {
            // Closing the listener or cancelling this task is how shutdown
            // stops the loop; every other error is waited out.
            if (!listener.is_open()) co_return;
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                co_return;
            }
            VG_WARN(TARGET, fmt::format("accept failed: {}", ec.message()));
            pause.expires_after(ACCEPT_RETRY_DELAY);
            auto [pec] = co_await pause.async_wait(use_nothrow);
            if (pec) co_return;
            continue;
        }
        increment(global_metrics().connections);
        // The socket is bound to `worker`; its task runs there and nowhere else.
        asio::co_spawn(worker, connection_task(std::move(client), peer, state, runtime), asio::detached);
    }
}

asio::awaitable<Status> serve_connection(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                         std::shared_ptr<const ProxyState> state, Runtime& runtime) {
    using Kind = ClientHelloOutcome::Kind;
    const auto deadline = std::chrono::steady_clock::now() + CLIENT_HELLO_TIMEOUT;
    GlobalMetrics& g = global_metrics();
    set_nodelay(client);

    std::vector<std::uint8_t> hello;
    ClientHelloOutcome outcome = co_await read_client_hello(client, hello, deadline);
    switch (outcome.kind) {
        case Kind::TimedOut:
            increment(g.hello_errors);
            co_return Error("timed out waiting for ClientHello");
        case Kind::Failed:
            increment(g.hello_errors);
            co_return std::move(*outcome.error);
        case Kind::NotTls:
            increment(g.not_tls);
            if (!state->default_upstream) {
                increment(g.rejected);
                co_return Error("not a TLS ClientHello");
            }
            increment(g.default_forwards);
            VG_DEBUG(TARGET, "non-TLS connection, raw-forwarding to default upstream",
                     log::field("peer", display_endpoint(peer)), log::field("upstream", *state->default_upstream));
            co_return co_await raw_forward(std::move(client), std::move(hello), peer, *state->default_upstream,
                                           nullptr, runtime);
        case Kind::ServerName:
        case Kind::NoServerName:
            break;
    }

    std::optional<std::string_view> name;
    if (outcome.kind == Kind::ServerName) name = outcome.server_name;
    const std::string_view sni = name ? *name : std::string_view("<none>");
    const Route* route = match_route(state->routes, name);

    if (!route) {
        increment(g.unmatched);
        if (!state->default_upstream) {
            increment(g.rejected);
            VG_DEBUG(TARGET, "no route matches, closing", log::field("peer", display_endpoint(peer)),
                     log::quoted("sni", sni));
            co_return Ok{};
        }
        increment(g.default_forwards);
        VG_DEBUG(TARGET, "no route matches, raw-forwarding to default upstream",
                 log::field("peer", display_endpoint(peer)), log::quoted("sni", sni),
                 log::field("upstream", *state->default_upstream));
        std::string().swap(outcome.server_name);  // not needed while forwarding
        co_return co_await raw_forward(std::move(client), std::move(hello), peer, *state->default_upstream, nullptr,
                                       runtime);
    }

    increment(route->metrics->connections);
    VG_DEBUG(TARGET, "routed", log::field("peer", display_endpoint(peer)), log::quoted("sni", sni),
             log::field("route", route->index));
    std::string().swap(outcome.server_name);
    if (!route->tls) {
        co_return co_await raw_forward(std::move(client), std::move(hello), peer, route->upstream, route->metrics,
                                       runtime);
    }
    co_return co_await terminate_connection(std::move(client), std::move(hello), peer, *route, runtime);
}

}  // namespace vellumgate
