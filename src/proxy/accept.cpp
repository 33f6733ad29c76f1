#include "proxy/accept.hpp"

#include <asio.hpp>
#include <fmt/format.h>

#include <chrono>

#include "common/io.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "metrics/registry.hpp"
#include "proxy/connection.hpp"
#include "proxy/memory_trim.hpp"
#include "proxy/serve.hpp"

namespace vellumgate {
namespace {

constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{50};

// The connection's own task: it owns the connection for its whole life.
asio::awaitable<void> connection_task(Connection conn) { co_await serve_connection(conn); }

}  // namespace

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, std::shared_ptr<const ProxyState> state,
                                  std::shared_ptr<ConnectionGate> gate, Runtime& runtime) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    BurstTrim trim(gate, runtime.blocking(), co_await asio::this_coro::executor);
    while (true) {
        co_await gate->wait_for_room();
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
            VG_WARN("vellumgate::proxy", fmt::format("accept failed: {}", ec.message()));
            pause.expires_after(ACCEPT_RETRY_DELAY);
            auto [pec] = co_await pause.async_wait(use_nothrow);
            if (pec) co_return;
            continue;
        }
        increment(global_metrics().connections);
        // The socket is bound to `worker`; its task runs there and nowhere else.
        Connection conn(std::move(client), peer, state, runtime.blocking(), gate->acquire());
        asio::co_spawn(worker, connection_task(std::move(conn)), asio::detached);
    }
}

}  // namespace vellumgate
