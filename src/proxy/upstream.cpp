#include "proxy/upstream.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <string>

#include "common/runtime.hpp"

namespace vellumgate {
namespace {

constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

Result<HostPort> split_host_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        return Error(fmt::format("invalid socket address {}: expected host:port", text));
    }
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
        return Error(fmt::format("invalid port in socket address {}", text));
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

// Runs on the blocking pool: getaddrinfo may take as long as the system's
// resolver wants.
Result<std::vector<asio::ip::tcp::endpoint>> lookup(const HostPort& hp) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(hp.port);
    const int rc = getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        std::string detail = rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc);
        return Error(std::move(detail)).context(fmt::format("failed to look up address {}", hp.host));
    }
    std::vector<asio::ip::tcp::endpoint> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        asio::ip::tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        out.push_back(ep);
    }
    freeaddrinfo(list);
    if (out.empty()) return Error(fmt::format("no addresses found for {}", hp.host));
    return out;
}

using LookupResult = Result<std::vector<asio::ip::tcp::endpoint>>;

// Runs the lookup on the blocking pool and resumes on the caller's loop. The
// pool takes copyable jobs, so the (move-only) completion handler waits in a
// shared slot. Everything that touches the loop (the handler and the work
// guard) moves into the posted completion and is released on the loop, never
// on the pool thread, which may still be unwinding after the loop is gone.
asio::awaitable<LookupResult> lookup_on_pool(BlockingPool& pool, HostPort hp) {
    // The name travels to the pool thread on the heap: g++ 12 mishandles a
    // short std::string captured by value in the initiation below (its
    // inline buffer ended up pointing into this coroutine's frame).
    auto target = std::make_shared<const HostPort>(std::move(hp));
    auto executor = co_await asio::this_coro::executor;
    auto initiation = [&pool, executor, target](auto handler) {
        using Handler = decltype(handler);
        struct Pending {
            Handler handler;
            asio::executor_work_guard<asio::any_io_executor> work;
        };
        auto pending = std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(executor)});
        pool.post([pending = std::move(pending), target]() mutable {
            auto result = std::make_shared<LookupResult>(lookup(*target));
            auto ex = pending->work.get_executor();
            asio::post(ex, [pending = std::move(pending), result = std::move(result)] {
                std::move(pending->handler)(std::move(*result));
            });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(LookupResult)>(std::move(initiation),
                                                                                              asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve_upstream(std::string_view host_port,
                                                                             Runtime& runtime) {
    auto split = split_host_port(host_port);
    if (!split) co_return std::move(split).error();
    std::error_code ec;
    const auto addr = asio::ip::make_address(split->host, ec);
    if (!ec) co_return std::vector<asio::ip::tcp::endpoint>{{addr, split->port}};
    co_return co_await lookup_on_pool(runtime.blocking(), std::move(split).value());
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect_upstream(std::string_view host_port, Runtime& runtime) {
    auto endpoints = co_await resolve_upstream(host_port, runtime);
    if (!endpoints) co_return std::move(endpoints).error();
    co_return co_await connect_endpoints(std::move(endpoints).value());
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints) {
    auto executor = co_await asio::this_coro::executor;
    std::error_code last;
    for (const auto& ep : endpoints) {
        asio::ip::tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(ep, use_nothrow);
        if (!ec) co_return std::move(socket);
        last = ec;
    }
    if (!last) last = asio::error::host_not_found;
    co_return Error::from(last);
}

}  // namespace vellumgate
