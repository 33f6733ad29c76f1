// Placeholder until the front end lands: accepts and closes.
#include "proxy/accept.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "common/runtime.hpp"

namespace vellumgate {

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, std::shared_ptr<const ProxyState> state,
                                  Runtime& runtime) {
    while (true) {
        auto [ec, socket] = co_await listener.async_accept(runtime.next_worker(),
                                                           asio::experimental::as_tuple(asio::use_awaitable));
        (void)state;
        if (ec) co_return;
    }
}

asio::awaitable<Status> serve_connection(asio::ip::tcp::socket, asio::ip::tcp::endpoint,
                                         std::shared_ptr<const ProxyState>, Runtime&) {
    co_return Error("connection handling is not built yet");
}

}  // namespace vellumgate
