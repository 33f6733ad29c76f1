// The accept loop: takes connections from the listener and hands each to a
// worker's loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

#include "proxy/conn_gate.hpp"
#include "proxy/route.hpp"

namespace vellumgate {

class Runtime;

// Runs on the main thread's loop (the gate's loop) until cancelled or the
// listener is closed. Every accepted socket is bound to the next worker's
// loop and served there by its own coroutine, holding a slot of `gate`.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& listener, std::shared_ptr<const ProxyState> state,
                                  std::shared_ptr<ConnectionGate> gate, Runtime& runtime);

}  // namespace vellumgate
