/*
 * Turns host:port text into a connected TCP socket. connect_upstream chains the two halves:
 * resolve_upstream yields a list of endpoints and connect_endpoints walks it until one accepts.
 * Name lookups leave the calling loop through run_blocking, while the connects stay on it.
 * Failures travel as Result errors, and no address is remembered between calls.
 */
#include "proxy/upstream.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <string>

#include "common/deadline.hpp"
#include "common/fresh_socket.hpp"
#include "common/net.hpp"
#include "common/runtime.hpp"
#include "common/io.hpp"
#include "metrics/fair_metrics.hpp"

namespace vellumgate {
namespace {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// Runs on the blocking pool: getaddrinfo may take as long as the system's
// resolver wants.
Result<Endpoints> lookup(const std::string& host, std::uint16_t port) {
    auto found = lookup_host(host, port, LookupKind::Stream);
    if (!found) return std::move(found).error().context(fmt::format("failed to look up address {}", host));
    if (found->empty()) return Error(fmt::format("no addresses found for {}", host));
    return found;
}

}  // namespace

asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve_upstream(std::string_view host_port,
                                                                             BlockingPool& lookups) {
    auto split = split_host_port(host_port);
    // An empty port, as in "db:", counts as a malformed address; port text that is there but
    // yields no port gets its own error below.
    if (!split || !split->host_written || split->port_text.empty())
        co_return Error(fmt::format("invalid socket address {}: expected host:port", host_port));
    if (!split->port) co_return Error(fmt::format("invalid port in socket address {}", host_port));
    // The error code overload makes a host name an ordinary outcome instead of an exception: a
    // failed parse just means a lookup is needed.
    std::error_code ec;
    const auto addr = asio::ip::make_address(split->host, ec);
    if (!ec) co_return Endpoints{{addr, *split->port}};
    // The job owns its host string, so it does not depend on `split` or `host_port` while it runs
    // on the pool.
    auto job = [host = std::move(split->host), port = *split->port] { return lookup(host, port); };
    co_return co_await run_blocking(lookups, std::move(job));
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect_upstream(std::string_view host_port, BlockingPool& lookups,
                                                               std::chrono::milliseconds timeout) {
    auto endpoints = co_await resolve_upstream(host_port, lookups);
    if (!endpoints) co_return std::move(endpoints).error();
    co_return co_await connect_endpoints(std::move(endpoints).value(), timeout);
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints,
                                                                std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor);
    std::optional<Error> last;
    for (const auto& ep : endpoints) {
        asio::ip::tcp::socket socket(executor);
        // Non-blocking from the start; the kernel picks the source port on
        // connect.
        if (auto open_ec = open_non_blocking(socket, ep)) {
            last = Error::from(open_ec);
            continue;
        }
        // Restarted for each endpoint, so waits add up: three silent addresses at 2000 ms each
        // take about 6 seconds.
        deadline.expires_after(timeout);
        auto done = co_await before_deadline(socket.async_connect(ep, use_nothrow), deadline);
        if (!done) {
            // A host that drops SYNs: without this the kernel's retries
            // would hold the client for minutes.
            increment(fair_metrics().upstream_connect_timeouts);
            last = Error(fmt::format("connect timed out after {} ms", timeout.count()));
            continue;
        }
        auto [ec] = *done;
        if (!ec) co_return std::move(socket);
        last = Error::from(ec);
    }
    // Still empty only when the list held no endpoints, since each failed turn sets it; the
    // dereference below relies on this.
    if (!last) last = Error::from(asio::error::host_not_found);
    co_return std::move(*last);
}

}  // namespace vellumgate
