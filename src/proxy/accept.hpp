// Accepting where the connection lives: every worker loop accepts its own
// connections from the listening sockets and serves each on that loop, so
// no connection is handed from one thread to another.
#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "proxy/conn_gate.hpp"
#include "proxy/route.hpp"

namespace vellumgate {

class Runtime;

// The listening sockets, given as descriptors (bound and listening; bound
// here or inherited), and the accept loops on them.
class Listeners {
public:
    // Takes ownership of `fds` (at least one). One socket is shared: every
    // worker accepts on it. Several are spread over the workers in turn, so
    // one per worker gives each worker its own.
    explicit Listeners(std::vector<int> fds);
    ~Listeners();
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;

    // The first socket's local address (the one a banner shows).
    Result<asio::ip::tcp::endpoint> local_endpoint() const;

    // Starts the accept loops on the workers' loops. Each accepted
    // connection takes a slot of `gate` and is served on the loop that
    // accepted it.
    Status start(std::shared_ptr<const ProxyState> state, std::shared_ptr<ConnectionGate> gate, Runtime& runtime);

    // Stops accepting, from any thread: every socket stops listening at
    // once (a new client is refused, clients waiting in the backlog are
    // reset) and the accept loops end on their own loops. Open connections
    // are not touched.
    void close();
    bool closed() const { return shared_->closed.load(); }

    struct Shared {
        std::atomic<bool> closed{false};
    };

private:
    std::vector<int> fds_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace vellumgate
