// Accepting where the connection lives: every worker loop accepts its own
// connections from the listening sockets and serves each on that loop, so
// no connection is handed from one thread to another.
#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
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

    // The listening descriptors, to hand to another process.
    const std::vector<int>& fds() const { return fds_; }
    // Another process holds these sockets too (they were inherited, or
    // handed on): close() must then leave them listening for it.
    void mark_shared() { shared_->held_elsewhere.store(true); }

    // Stops accepting, from any thread; the accept loops end on their own
    // loops and open connections are not touched. A socket only this process
    // holds stops listening at once (a new client is refused, clients
    // waiting in the backlog are reset). A socket another process holds
    // keeps listening for it: this process only closes its descriptors, and
    // clients in the backlog are the other process's to accept.
    void close();
    bool closed() const { return shared_->closed.load(); }

    // Stops accepting as close() does for a socket another process holds,
    // but keeps this process's descriptors: resume() accepts on the same
    // sockets again (nothing is bound anew, so no client is refused in
    // between). Main thread only; close() still ends them.
    void pause();
    Status resume(std::shared_ptr<const ProxyState> state, std::shared_ptr<ConnectionGate> gate, Runtime& runtime);

    // Runs `done` on `main` once no accept loop stopped by close() or
    // pause() can take another client: each worker's loop has run past the
    // close of its descriptor. A client a loop took just before then holds
    // its place under the connection gate by that time. Main thread only.
    void after_accepting_stopped(asio::io_context& main, std::function<void()> done);

    struct Shared {
        std::atomic<bool> closed{false};
        std::atomic<bool> held_elsewhere{false};
    };

private:
    std::vector<int> fds_;
    std::shared_ptr<Shared> shared_;
    // Each accept loop's own descriptor, closed on its loop.
    std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> loops_;
    bool paused_ = false;
    // The worker loops the accept loops run on (from start()).
    std::vector<asio::io_context*> workers_;

    void close_loops();
};

}  // namespace vellumgate
