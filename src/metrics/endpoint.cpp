// Placeholder until the metrics endpoint lands: accepts and closes.
#include "metrics/endpoint.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace vellumgate {

asio::awaitable<void> serve_metrics(asio::ip::tcp::acceptor listener, std::shared_ptr<const ProxyState>,
                                    std::optional<std::string>, std::uint64_t, Runtime&) {
    while (true) {
        auto [ec, socket] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace vellumgate
