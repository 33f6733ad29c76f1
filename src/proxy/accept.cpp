#include "proxy/accept.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <chrono>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "proxy/forward.hpp"
#include "proxy/hello_reader.hpp"
#include "common/net.hpp"
#include "proxy/terminate.hpp"
#include "common/io.hpp"
#include "proxy/conn_gate.hpp"
#include "proxy/proxy_header_out.hpp"
#include "proxy/proxy_header_reader.hpp"
#include "proxy/upstream_pool.hpp"
#include "proxy/memory_trim.hpp"

namespace vellumgate {
namespace {

constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{50};
constexpr const char* TARGET = "vellumgate::proxy";

asio::awaitable<void> connection_task(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                      std::shared_ptr<const ProxyState> state, Runtime& runtime,
                                      ConnectionGate::Slot slot);

}  // namespace

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, std::shared_ptr<const ProxyState> state,
                                  Runtime& runtime) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto gate = std::make_shared<ConnectionGate>(state->limits.max_connections, co_await asio::this_coro::executor);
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
            VG_WARN(TARGET, fmt::format("accept failed: {}", ec.message()));
            pause.expires_after(ACCEPT_RETRY_DELAY);
            auto [pec] = co_await pause.async_wait(use_nothrow);
            if (pec) co_return;
            continue;
        }
        increment(global_metrics().connections);
        // The socket is bound to `worker`; its task runs there and nowhere else.
        asio::co_spawn(worker, connection_task(std::move(client), peer, state, runtime, gate->acquire()),
                       asio::detached);
    }
}

namespace {

// What the ClientHello decided for a connection.
struct Decision {
    enum class Kind { Done, Forward, Terminate } kind = Kind::Done;
    Status result = Ok{};                        // Done
    const Route* route = nullptr;                // Forward (null: default upstream), Terminate
    std::vector<std::uint8_t> hello;             // Forward, Terminate
    // Forward, Terminate: what the upstream's PROXY protocol header says,
    // when it expects one.
    std::unique_ptr<ProxyHeaderFacts> header_facts;
};

// The PROXY protocol header's facts for a connection to an upstream that
// expects `version`; null when it expects none. The destination is the one
// the client's own header named, else the address it connected to.
std::unique_ptr<ProxyHeaderFacts> header_facts_for(ProxyProtocolOut version, asio::ip::tcp::socket& client,
                                                   const std::optional<asio::ip::tcp::endpoint>& destination,
                                                   std::optional<std::string_view> server_name) {
    if (version == ProxyProtocolOut::None) return nullptr;
    auto facts = std::make_unique<ProxyHeaderFacts>();
    facts->version = version;
    if (destination) {
        facts->destination = *destination;
    } else {
        std::error_code ec;
        facts->destination = client.local_endpoint(ec);
    }
    if (server_name) facts->server_name = std::string(*server_name);
    return facts;
}

// Reads the ClientHello and picks the path, counting and logging as it goes.
// Its own coroutine so that the reading state is freed before forwarding.
// When clients must send a PROXY protocol header, it is read first, under
// the same deadline, and the client it names becomes `peer`.
asio::awaitable<Decision> decide(asio::ip::tcp::socket& client, asio::ip::tcp::endpoint& peer,
                                 const ProxyState& state) {
    using Kind = ClientHelloOutcome::Kind;
    const auto deadline = std::chrono::steady_clock::now() + CLIENT_HELLO_TIMEOUT;
    GlobalMetrics& g = global_metrics();
    set_nodelay(client);

    Decision d;
    std::optional<asio::ip::tcp::endpoint> named_destination;
    if (state.accept_proxy_protocol) {
        ProxyHeaderOutcome header = co_await read_proxy_header(client, d.hello, deadline);
        if (header.kind == ProxyHeaderOutcome::Kind::Invalid) {
            increment(g.proxy_header_errors);
            VG_DEBUG(TARGET, "no valid PROXY protocol header, closing", log::field("peer", format_endpoint(peer)),
                     log::quoted("reason", header.reason));
            co_return d;
        }
        if (header.addresses) {
            peer = to_tcp_endpoint(header.addresses->source);
            named_destination = to_tcp_endpoint(header.addresses->destination);
        }
    }
    ClientHelloOutcome outcome = co_await read_client_hello(client, d.hello, deadline);
    switch (outcome.kind) {
        case Kind::TimedOut:
            increment(g.hello_errors);
            d.result = Error("timed out waiting for ClientHello");
            co_return d;
        case Kind::Failed:
            increment(g.hello_errors);
            d.result = std::move(*outcome.error);
            co_return d;
        case Kind::NotTls:
            increment(g.not_tls);
            if (!state.default_upstream) {
                increment(g.rejected);
                d.result = Error("not a TLS ClientHello");
                co_return d;
            }
            increment(g.default_forwards);
            VG_DEBUG(TARGET, "non-TLS connection, raw-forwarding to default upstream",
                     log::field("peer", format_endpoint(peer)), log::field("upstream", *state.default_upstream));
            d.kind = Decision::Kind::Forward;
            d.header_facts = header_facts_for(state.default_proxy_protocol, client, named_destination, std::nullopt);
            co_return d;
        case Kind::ServerName:
        case Kind::NoServerName:
            break;
    }

    std::optional<std::string_view> name;
    if (outcome.kind == Kind::ServerName) name = outcome.server_name;
    const std::string_view sni = name ? *name : std::string_view("<none>");
    const Route* route = match_route(state.routes, name);

    if (!route) {
        increment(g.unmatched);
        if (!state.default_upstream) {
            increment(g.rejected);
            VG_DEBUG(TARGET, "no route matches, closing", log::field("peer", format_endpoint(peer)),
                     log::quoted("sni", sni));
            co_return d;
        }
        increment(g.default_forwards);
        VG_DEBUG(TARGET, "no route matches, raw-forwarding to default upstream",
                 log::field("peer", format_endpoint(peer)), log::quoted("sni", sni),
                 log::field("upstream", *state.default_upstream));
        d.kind = Decision::Kind::Forward;
        d.header_facts = header_facts_for(state.default_proxy_protocol, client, named_destination, name);
        co_return d;
    }

    increment(route->metrics->connections);
    VG_DEBUG(TARGET, "routed", log::field("peer", format_endpoint(peer)), log::quoted("sni", sni),
             log::field("route", route->index));
    d.route = route;
    d.header_facts = header_facts_for(route->proxy_protocol, client, named_destination, name);
    d.kind = route->tls ? Decision::Kind::Terminate : Decision::Kind::Forward;
    co_return d;
}

}  // namespace

namespace {

asio::awaitable<Status> finished(Status result) { co_return result; }

// The path a decided connection takes, as an awaitable not yet started.
asio::awaitable<Status> next_step(Decision& d, asio::ip::tcp::socket& client, const asio::ip::tcp::endpoint& peer,
                                  const ProxyState& state, Runtime& runtime,
                                  std::chrono::steady_clock::time_point accepted) {
    switch (d.kind) {
        case Decision::Kind::Done:
            break;
        case Decision::Kind::Forward:
            return raw_forward(client, std::move(d.hello), peer,
                               d.route ? UpstreamTarget{d.route->upstream, d.route->upstream_pool.get()}
                                       : UpstreamTarget{*state.default_upstream, state.default_pool.get()},
                               std::move(d.header_facts), d.route ? d.route->metrics : nullptr, runtime, state.pump,
                               state.limits.idle_timeout, d.route ? std::optional(d.route->index) : std::nullopt);
        case Decision::Kind::Terminate:
            return terminate_connection(client, std::move(d.hello), peer, *d.route, std::move(d.header_facts), runtime, state.pump, accepted + state.limits.handshake_timeout,
                                        state.limits);
    }
    return finished(std::move(d.result));
}

// The accept loop's task, from the ClientHello to the end of forwarding,
// and the log line for an error: one frame, since an idle connection keeps
// every frame of its chain.
asio::awaitable<void> connection_task(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                      std::shared_ptr<const ProxyState> state, Runtime& runtime,
                                      ConnectionGate::Slot slot) {
    (void)slot;  // held until the connection ends
    const auto accepted = std::chrono::steady_clock::now();
    // The next step is created in a statement of its own and then awaited:
    // temporaries that lived across the await would stay in this frame for
    // the whole life of the connection.
    asio::awaitable<Status> next;
    {
        Decision d = co_await decide(client, peer, *state);
        next = next_step(d, client, peer, *state, runtime, accepted);
    }
    Status result = co_await std::move(next);
    if (!result) {
        VG_DEBUG(TARGET, fmt::format("connection ended: {}", result.error().alternate()),
                 log::field("peer", format_endpoint(peer)));
    }
}

}  // namespace
}  // namespace vellumgate
