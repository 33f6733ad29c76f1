// The accept loop and the per-connection task.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

#include "common/error.hpp"
#include "proxy/route.hpp"

namespace vellumgate {

class Runtime;

// Runs on the main thread's loop until cancelled. Every accepted socket is
// bound to the next worker's loop and served there by its own coroutine.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, std::shared_ptr<const ProxyState> state,
                                  Runtime& runtime);

}  // namespace vellumgate
